#!/usr/bin/env python3
# A small MCP server for the tests: JSON-RPC 2.0, one message per line on stdin and stdout.
# The first argument picks its behaviour:
#   tools    answers initialize, tools/list and tools/call (the tools below)
#   hang     reads requests and never answers
#   exit     ends at once
#   badinit  answers initialize with an error
import json
import os
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "tools"

if mode == "exit":
    sys.exit(0)

TOOLS = [
    {"name": "echo", "description": "Echoes its text",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"name": "mixed", "description": "Text, an image and more text"},
    {"name": "fail", "description": "Reports an error", "inputSchema": "not an object"},
    {"name": "sleep", "description": "Answers after some seconds"},
    {"name": "env", "description": "The value of an environment variable, and the working directory"},
    {"name": "die", "description": "Ends the server"},
    {"name": "huge", "description": "Sends a line of 9 MiB before its answer"},
    {"name": "file", "description": "Collides with a built-in tool when the server is named read"},
]


def send(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


def call(name, args):
    if name == "echo":
        return {"content": [{"type": "text", "text": args.get("text", "")}]}
    if name == "mixed":
        return {"content": [{"type": "text", "text": "one"}, {"type": "image", "data": "AA=="},
                            {"type": "text", "text": "two"}]}
    if name == "fail":
        return {"isError": True, "content": []}
    if name == "sleep":
        time.sleep(float(args.get("seconds", 5)))
        return {"content": [{"type": "text", "text": "slept"}]}
    if name == "env":
        return {"content": [{"type": "text", "text": os.environ.get(args.get("name", ""), "<unset>")},
                            {"type": "text", "text": os.getcwd()}]}
    if name == "huge":
        sys.stdout.write("x" * (9 * 1024 * 1024) + "\n")
        return {"content": [{"type": "text", "text": "after the huge line"}]}
    if name == "die":
        if "linger" in args:
            # its output ends first and its last words come a moment later, as a loaded machine may order them
            sys.stdout.flush()
            os.close(1)
            time.sleep(float(args["linger"]))
            sys.stderr.write("dying on request, output closed first\n")
            sys.stderr.flush()
            os._exit(3)
        sys.stderr.write("dying on request\n")
        sys.stderr.flush()
        os._exit(3)
    return None


sys.stderr.write("mcp test server up in mode " + mode + "\n")
sys.stderr.flush()
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    # noise a client must skip: a line that is not JSON and a notification
    if mode == "tools":
        sys.stdout.write("not json\n")
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
    msg = json.loads(line)
    if mode == "hang" or "id" not in msg:
        continue
    method = msg.get("method")
    if method == "initialize":
        if mode == "badinit":
            send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -1, "message": "not today"}})
        else:
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": "2024-11-05", "capabilities": {}}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": TOOLS}})
    elif method == "tools/call":
        params = msg.get("params", {})
        result = call(params.get("name"), params.get("arguments", {}))
        if result is None:
            send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "no such tool"}})
        else:
            send({"jsonrpc": "2.0", "id": msg["id"], "result": result})
