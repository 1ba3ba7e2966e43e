"""What the end-to-end tests of both platforms know of the program's session files and of the
fake provider's log: the exact bytes of cookies.json for a list of cookies, the cookies a signed-in
user has, and the provider's JSON lines. Plain Python, so that the wine tests can use it without
the Linux harness's desktop libraries."""
import json
import os
import time

# The key order of one element of cookies.json.
COOKIE_KEYS = ["url", "name", "value", "domain", "path", "secure", "httpOnly", "expirationDate", "sameSite"]
ACCOUNT_COOKIE = "X-TANDOR-WEBAUTH-TOKEN"
SESSION_COOKIE = "X-TANDOR-DS-WEB-SESSION-TOKEN"
SESSION_LIFETIME = 15552000  # 180 days


def read_json_lines(path):
    if not os.path.exists(path):
        return []
    # The fake servers append a line at a time while tests read; a last line without its newline is
    # one still being written, and is read on the next look.
    with open(path, encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.endswith("\n") and line.strip()]


def cookie_file_text(cookies):
    """The exact bytes the application writes for a list of cookies (with ASCII texts)."""
    return json.dumps(cookies, indent=2)


def stored_cookie(name, value, domain, path="/", secure=True, http_only=True, expires=None, same_site="lax"):
    return {"url": "https://" + domain.lstrip(".") + path, "name": name, "value": value, "domain": domain,
            "path": path, "secure": secure, "httpOnly": http_only,
            "expirationDate": int(time.time()) + 86400 * 30 if expires is None else expires, "sameSite": same_site}


def cookie_header(entry):
    """The cookies a logged request carried, as a dict."""
    cookies = {}
    for part in entry.get("cookie", "").split(";"):
        name, _, value = part.strip().partition("=")
        if name:
            cookies[name] = value
    return cookies


def signed_in_cookies(user, account_domain=".tandorid.com", service_domain=".tandor.com"):
    """A cookies.json list as the application saves it after `user` signed in."""
    web_host = "www" + service_domain
    return [
        stored_cookie(SESSION_COOKIE, f"svc-{user}", service_domain, same_site="no_restriction"),
        stored_cookie(ACCOUNT_COOKIE, f"acct-{user}", account_domain, same_site="strict"),
        stored_cookie("dslang", "en-US", web_host, http_only=False),
    ]
