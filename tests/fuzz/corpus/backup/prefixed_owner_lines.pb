


base64:
b