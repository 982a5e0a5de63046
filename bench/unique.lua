-- Makes wrk ask a proxy for a new URL with every request: TARGET gets a
-- query made of PREFIX, the wrk thread and a counter, so that no two
-- requests of a run (or of runs with different prefixes) share a URL.
local target = os.getenv("TARGET")
local prefix = os.getenv("PREFIX") or "0"
local host = target:match("^%a+://([^/]+)")
local counter = 0
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function request()
  counter = counter + 1
  return wrk.format("GET", target .. "?" .. prefix .. "-" .. tostring(id) .. "-" .. counter,
                    {["Host"] = host, ["Connection"] = "keep-alive"})
end
