# An MBTiles file as an outside reader sees it, through Python's own sqlite3 and gzip: one line
# "z/column/row hex" per tile, its data inflated as gzip, then one "name=value" line per
# metadata row, in the order written.
#     python3 read_mbtiles.py FILE
import gzip
import sqlite3
import sys

db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
for z, x, row, data in db.execute(
    "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles"
    " ORDER BY zoom_level, tile_column, tile_row"
):
    print(f"{z}/{x}/{row} {gzip.decompress(data).hex()}")
for name, value in db.execute("SELECT name, value FROM metadata ORDER BY rowid"):
    print(f"{name}={value}")
