#!/usr/bin/python3
"""The floor for the window's first draw: a GTK window of the same size holding one WebKitGTK
view with a small page, and nothing else."""
import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

PAGE = """<!doctype html><body style="margin:0;font:14px sans-serif;background:#f4f4f6">
<div style="display:flex;height:100vh"><nav style="width:64px;background:#223"></nav>
<main style="flex:1;padding:16px"><h1 style="color:#335">Minimal</h1>
<p style="color:#a33">red</p><p style="color:#3a3">green</p><p style="color:#33a">blue</p>
<div style="width:120px;height:40px;background:#e90"></div></main></div></body>"""

window = Gtk.Window(title="Minimal")
window.set_default_size(1200, 780)
window.connect("destroy", Gtk.main_quit)
view = WebKit2.WebView()
view.load_html(PAGE, "about:blank")
window.add(view)
window.show_all()
Gtk.main()
