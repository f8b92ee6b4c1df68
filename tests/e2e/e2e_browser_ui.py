#!/usr/bin/env python3
"""The browser interface of the real `vorex` binary in headless Chromium.

On one directory and on four drives: the start-up banner's browser line opens
the log-in page; log in; make a bucket; upload two files (one of 6 MiB) and see
them listed; download one and compare its bytes; download both as a ZIP and
compare; open the bucket's prefix to anonymous reads and read a file with a
plain anonymous GET; share a link and fetch it; a stale token leads back to
the log-in page; log out. The page must log no console errors. Screenshots of
each step go to --screenshots.

Chromium and its driver are Debian's (chromium, chromium-driver), driven by
Debian's python3-selenium.

  e2e_browser_ui.py --vorex PATH [--screenshots DIR]
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_clients import ACCESS_KEY, SECRET_KEY, Failure, Runner, Server, check, write_random  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

# Generous: the machine running the suite may be loaded many times over.
WAIT = 90


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = os.environ.get("VOREX_CHROMIUM") or shutil.which(name)
        if path:
            return path
    raise Failure("no chromium on PATH (Debian's chromium package, or VOREX_CHROMIUM)")


def new_driver(profile, downloads):
    opts = webdriver.ChromeOptions()
    opts.binary_location = find_chromium()
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1280,860", f"--user-data-dir={profile}"):
        opts.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        # Chromium refuses to start as root with its sandbox on.
        opts.add_argument("--no-sandbox")
    opts.add_experimental_option("prefs", {"download.default_directory": downloads,
                                           "download.prompt_for_download": False,
                                           "safebrowsing.enabled": False})
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(executable_path=driver_path), options=opts)


class UI:
    def __init__(self, driver, server, downloads, shots, label):
        self.d, self.server, self.downloads, self.shots, self.label = driver, server, downloads, shots, label
        self.wait = WebDriverWait(driver, WAIT)
        self.step = 0

    def shot(self, name):
        self.step += 1
        if self.shots:
            self.d.save_screenshot(os.path.join(self.shots, f"{self.label}-{self.step:02d}-{name}.png"))

    def el(self, css):
        return self.wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, css)))

    def click(self, css):
        self.wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, css))).click()

    def gone(self, css):
        self.wait.until(EC.invisibility_of_element_located((By.CSS_SELECTOR, css)))

    def row(self, name):
        return self.el(f'tr[data-name="{name}"]')

    def downloaded(self, name):
        path = os.path.join(self.downloads, name)
        deadline = time.time() + WAIT
        while time.time() < deadline:
            if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
                return path
            time.sleep(0.2)
        raise Failure(f"{name} was not downloaded; the folder holds {os.listdir(self.downloads)}")

    def console_errors(self):
        return [e for e in self.d.get_log("browser") if e.get("level") == "SEVERE"]


def login(ui):
    ui.el("#login-access").send_keys(ACCESS_KEY)
    ui.el("#login-secret").send_keys(SECRET_KEY)
    ui.click("#login-submit")
    ui.el("#bucket-list")


def case_banner_and_login(ui):
    banner = ui.server.output()
    m = re.search(r"Browser Access:\s*\n\s*(http://\S+)", banner)
    check(m is not None, f"no browser line in the banner:\n{banner}")
    ui.d.get(m.group(1))
    ui.el("#login-form")
    ui.shot("login")
    # A wrong secret is refused in place, with the server's message.
    ui.el("#login-access").send_keys(ACCESS_KEY)
    ui.el("#login-secret").send_keys("not-the-secret")
    ui.click("#login-submit")
    ui.wait.until(lambda d: d.find_element(By.ID, "login-error").text.strip() != "")
    ui.el("#login-access").clear()
    ui.el("#login-secret").clear()
    login(ui)
    ui.el("#empty-state")
    ui.shot("no-buckets")


def case_make_bucket(ui):
    ui.click("#btn-make-bucket")
    ui.el("#bucket-name").send_keys("photos")
    ui.click("#bucket-create")
    ui.el('li.bucket.active[data-bucket="photos"]')
    ui.el("#empty-state")


def case_upload(ui, big, small):
    ui.el("#upload-input").send_keys(big + "\n" + small)
    ui.row("big.bin")
    ui.row("notes.txt")
    ui.wait.until(lambda d: all(u.find_element(By.CSS_SELECTOR, ".us").text == "Done"
                                for u in d.find_elements(By.CSS_SELECTOR, ".upload")))
    sizes = [e.text for e in ui.d.find_elements(By.CSS_SELECTOR, "tr.object-row td.size")]
    check("6.0 MiB" in sizes, f"listed sizes {sizes}")
    ui.shot("bucket-view")


def case_download(ui, big):
    ui.d.find_element(By.CSS_SELECTOR, 'tr[data-name="big.bin"] td.name a').click()
    got = ui.downloaded("big.bin")
    with open(got, "rb") as f, open(big, "rb") as g:
        check(f.read() == g.read(), "the downloaded file differs from the upload")


def case_zip(ui, big, small):
    ui.click("#select-all")
    ui.click("#btn-zip")
    got = ui.downloaded("photos.zip")
    with zipfile.ZipFile(got) as z:
        check(z.testzip() is None, "the archive is damaged")
        names = sorted(z.namelist())
        check(names == ["big.bin", "notes.txt"], f"archive names {names}")
        for name, src in (("big.bin", big), ("notes.txt", small)):
            with open(src, "rb") as f:
                check(z.read(name) == f.read(), f"{name} in the archive differs")
    ui.click("#select-all")  # clear the selection


def anonymous_get(server, path):
    try:
        with urllib.request.urlopen(server.endpoint + path, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def case_policy(ui, small):
    status, _ = anonymous_get(ui.server, "/photos/notes.txt")
    check(status == 403, f"anonymous GET before the policy answered {status}")
    ui.click("#btn-policy")
    Select(ui.el("#policy-select")).select_by_value("readonly")
    ui.click("#policy-apply")
    ui.wait.until(lambda d: "readonly" in d.find_element(By.ID, "policy-list").text)
    ui.shot("policy")
    ui.click("#dialog .actions button")  # Close
    status, body = anonymous_get(ui.server, "/photos/notes.txt")
    with open(small, "rb") as f:
        check(status == 200 and body == f.read(), f"anonymous GET after readonly answered {status}")


def case_share(ui, small):
    ui.d.find_element(By.CSS_SELECTOR, 'tr[data-name="notes.txt"] td.check input').click()
    ui.click("#btn-share")
    ui.wait.until(lambda d: d.find_element(By.ID, "share-url").get_attribute("value").startswith("http"))
    url = ui.d.find_element(By.ID, "share-url").get_attribute("value")
    ui.shot("share")
    ui.click("#dialog .actions button.primary")
    with urllib.request.urlopen(url, timeout=60) as r, open(small, "rb") as f:
        check(r.status == 200 and r.read() == f.read(), "the shared link does not give the object")


def case_stale_token_and_logout(ui):
    ui.d.execute_script("window.localStorage.setItem('vorex.webToken', 'not-a-token'); window.location.reload();")
    ui.el("#login-form")
    check("expired" in ui.el("#login-error").text, f"stale token message {ui.el('#login-error').text!r}")
    login(ui)
    ui.el('li.bucket[data-bucket="photos"]')
    ui.click("#btn-logout")
    ui.el("#login-form")
    check(ui.d.execute_script("return window.localStorage.getItem('vorex.webToken')") is None,
          "the token stays after log out")
    errors = ui.console_errors()
    # Failed calls the cases make on purpose (the wrong secret, the stale
    # token) show as refused requests, nothing else may.
    unexpected = [e for e in errors if not re.search(r"/vorex/webrpc .*(401|403)", e.get("message", ""))]
    check(not unexpected, f"console errors: {unexpected}")


def run_backend(binary, work, runner, label, ndrives, shots):
    dirs = [os.path.join(work, f"{label}-d{i}") for i in range(ndrives)]
    server = Server(binary, dirs, work)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=work)
    downloads = tempfile.mkdtemp(prefix="downloads-", dir=work)
    driver = None
    try:
        server.wait_ready()
        driver = new_driver(profile, downloads)
        ui = UI(driver, server, downloads, shots, label)
        big, small = os.path.join(work, "big.bin"), os.path.join(work, "notes.txt")
        write_random(big, 6 << 20)
        with open(small, "w") as f:
            f.write("notes from the browser test\n")
        for name, fn, args in (
                ("the banner's browser line opens the log-in page; a wrong secret is refused", case_banner_and_login, ()),
                ("make a bucket", case_make_bucket, ()),
                ("upload two files and see them listed", case_upload, (big, small)),
                ("download one and compare", case_download, (big,)),
                ("download both as a ZIP", case_zip, (big, small)),
                ("a readonly policy lets an anonymous GET read", case_policy, (small,)),
                ("a shared link gives the object", case_share, (small,)),
                ("a stale token leads to the log-in page; log out; no console errors",
                 case_stale_token_and_logout, ())):
            runner.case(f"{label}: {name}", fn, ui, *args)
            if runner.failed:
                ui.shot("failed")
                break
    finally:
        if driver is not None:
            driver.quit()
        if runner.failed:
            print("---- server output ----\n" + server.output(), flush=True)
        server.kill()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--vorex", required=True)
    p.add_argument("--screenshots", default="")
    a = p.parse_args()
    if a.screenshots:
        os.makedirs(a.screenshots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vorex-browser-ui-")
    runner = Runner()
    try:
        for label, n in (("fs", 1), ("xl4", 4)):
            try:
                run_backend(a.vorex, work, runner, label, n, a.screenshots)
            except Failure as e:
                runner.failed.append(f"{label} set-up")
                print(f"FAIL  {label} set-up: {e}", flush=True)
            if runner.failed:
                break
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if runner.failed:
        print(f"FAILED: {', '.join(runner.failed)}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
