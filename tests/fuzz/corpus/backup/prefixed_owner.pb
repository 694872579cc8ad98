



base64::