#!/usr/bin/env python3
"""A Tk host on the trellhost Python module: a frame whose X window holds the browser, which fills
it and follows its size. Prints the same event lines as sdk_host.

    tk_host.py [--url URL] [--size WxH] [--resize WxH]
"""

import argparse
import os
import queue
import sys
import tkinter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import trellhost  # noqa: E402


def say(line):
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", default="about:blank")
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--resize", default="")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    root = tkinter.Tk()
    root.title("trellhost Tk example")
    root.geometry("%dx%d" % (width, height))
    frame = tkinter.Frame(root, width=width, height=height, background="")
    frame.pack(fill=tkinter.BOTH, expand=True)
    root.update()
    xid = frame.winfo_id()
    say("host-window 0x%x" % xid)

    # Callbacks run on the module's reader thread; Tk is only touched from its own thread.
    events = queue.Queue()
    host = trellhost.Host(launch=True)
    host.on_browser_created(lambda e: events.put(("browser-created 0x%x" % e.browser_window, None)))
    host.on_load_event(lambda e: e.finished() and events.put(("load-finished " + e.url, "loaded")))
    host.on_title_changed(lambda e: events.put(("title " + e.title, None)))
    host.on_disconnected(lambda: events.put((None, "quit")))
    try:
        host.connect()
    except trellhost.ConnectError as error:
        print("tk_host: %s" % error, file=sys.stderr)
        return 1
    host.create_browser(1, xid, args.url, rect=(0, 0, width, height))

    resized = [False]

    def pump():
        while not events.empty():
            line, action = events.get()
            if line:
                say(line)
            if action == "quit":
                root.destroy()
                return
            if action == "loaded" and args.resize and not resized[0]:
                resized[0] = True
                root.geometry(args.resize)
                say("resized " + args.resize.replace("x", " "))
        root.after(50, pump)

    root.after(50, pump)
    root.mainloop()
    host.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
