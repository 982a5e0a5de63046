-- Makes wrk speak to a proxy: every request goes out in absolute form.
-- TARGET is the origin URL, e.g. http://127.0.0.1:8080/1k.bin
local target = os.getenv("TARGET")
wrk.method = "GET"
wrk.path = target
wrk.headers["Host"] = target:match("^%a+://([^/]+)")
wrk.headers["Connection"] = "keep-alive"
