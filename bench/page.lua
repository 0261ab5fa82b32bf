-- GET of one page, with the session cookie given in WRK_COOKIE (empty for nginx).
dofile(os.getenv("BENCH_DIR") .. "/result.lua")
local cookie = os.getenv("WRK_COOKIE") or ""
if cookie ~= "" then
  wrk.headers["Cookie"] = cookie
end
