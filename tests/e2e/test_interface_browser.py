"""The web interface in a real browser: Debian's Chromium, driven through
chromium-driver by Debian's python3-selenium, uses the proxy for every address
(loopback included), as an administrator's browser does."""
import re
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from test_config import start
from test_interface import REFERER, ask
from test_stats import LOGIN, with_interface_login

HOSTILE = '"><img src=x onerror=alert(1)>'
BASE = "http://trovan.cfg/"


@pytest.fixture
def browser():
    """A browser started per test; its proxy is set by proxied()."""
    drivers = []

    def proxied(port):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                    "--disable-gpu", f"--proxy-server=http://127.0.0.1:{port}",
                    "--proxy-bypass-list=<-loopback>"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(30)
        drivers.append(driver)
        return driver

    yield proxied
    for driver in drivers:
        driver.quit()


def click(driver, element):
    """Clicks and waits until the next page has replaced this one."""
    page = driver.find_element(By.TAG_NAME, "html")
    element.click()
    loaded(driver, page)


def gone(page):
    """Whether the page has been replaced. chromedriver at times reports an
    element of a page torn down by the navigation as an "unhandled inspector
    error" instead of a stale element."""
    def check(_):
        try:
            page.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as e:
            if "unhandled inspector error" in str(e):
                return True
            raise
    return check


def loaded(driver, page):
    WebDriverWait(driver, 30).until(gone(page))
    WebDriverWait(driver, 30).until(
        lambda d: d.execute_script("return document.readyState") == "complete")


def log_in(driver, password=LOGIN[1]):
    driver.get(BASE + "stats")
    driver.find_element(By.NAME, "username").send_keys(LOGIN[0])
    driver.find_element(By.NAME, "password").send_keys(password)
    click(driver, driver.find_element(By.CSS_SELECTOR, "input[type=submit]"))
    return driver.page_source


def open_section(driver, name):
    driver.get(BASE + "config")
    page = driver.find_element(By.TAG_NAME, "html")
    # choosing a section submits the form
    Select(driver.find_element(By.NAME, "section")).select_by_value(name)
    loaded(driver, page)
    assert f"{name} section" in driver.page_source


def submit(driver):
    forms = driver.find_elements(By.CSS_SELECTOR, "form")
    click(driver, forms[-1].find_element(By.CSS_SELECTOR, "input[type=submit]"))


def set_field(driver, name, value):
    field = driver.find_element(By.NAME, name)
    field.clear()
    field.send_keys(value)


MENU = {
    "Active connections": "Transferring", "Statistics": "smalldialog",
    "DNS cache": "IP address", "Show headers": "Unfiltered",
    "View cache entries": "Cache information", "Connection pool": "Idle Outbound",
    "Prefetch queue": "Add URL to prefetch queue", "URL blacklist": "Search URL blacklist",
    "Config": "Select a Section to Configure", "View log entries": "Log buffer size",
    "Save settings": "Save settings", "Load settings": "Load settings",
    "Show LDAP Profiles": "Enter the Login Attributes to identify DN",
    "Test cProfiles": "Test cProfiles",
}


def test_login_cookie_and_menu(trovan, tmp_path, browser, nginx):
    t = start(trovan, tmp_path, with_interface_login())
    driver = browser(t.port)
    driver.get(nginx.url("/hello.txt"))  # something for the statistics to count

    page = log_in(driver, "wrong")
    assert "Web interface login" in page and "Top Menu" not in page
    assert driver.get_cookie("login") is None

    page = log_in(driver)
    assert "Top Menu" in page and "Web interface login" not in page
    cookie = driver.get_cookie("login")
    assert cookie["httpOnly"] and cookie["sameSite"] == "Strict" and cookie["path"] == "/"
    assert 3500 < cookie["expiry"] - time.time() <= 3601
    first = cookie["value"]

    for label, marker in MENU.items():
        click(driver, driver.find_element(By.LINK_TEXT, label))
        assert marker in driver.page_source and "Top Menu" in driver.page_source, label

    # a second login draws a new cookie; a forged one gets the form
    driver.delete_all_cookies()
    log_in(driver)
    assert driver.get_cookie("login")["value"] != first
    driver.delete_all_cookies()
    driver.get(BASE)
    driver.add_cookie({"name": "login", "value": "0" * 64, "path": "/"})
    driver.get(BASE + "stats")
    assert "Web interface login" in driver.page_source
    assert LOGIN[1] not in t.log() and first not in t.log()


def test_editing_in_the_browser(trovan, tmp_path, browser, nginx):
    t = start(trovan, tmp_path, with_interface_login())
    driver = browser(t.port)
    log_in(driver)
    session = "Cookie: login=" + driver.get_cookie("login")["value"]

    def exported():
        return ask(t.port, "/xml", headers=(session,))[2]

    # a connect time-out that is no number is refused, 45 is taken
    for value, shown in (("abc", "Connect time-out must be an integer"), ("45", None)):
        open_section(driver, "general")
        click(driver, driver.find_element(By.LINK_TEXT, "Edit"))
        set_field(driver, "F4", value)
        submit(driver)
        if shown:
            assert shown in driver.page_source
            assert "<ctimeout>60</ctimeout>" in exported()
    assert "<ctimeout>45</ctimeout>" in exported()

    # a deny rule added here blocks at once; its comment shows as text
    url = nginx.url("/hello.txt")
    open_section(driver, "url-filtering")
    click(driver, driver.find_elements(By.LINK_TEXT, "Add")[0])
    set_field(driver, "F1", HOSTILE)
    set_field(driver, "F5", r"^/hello\.txt")
    submit(driver)
    assert HOSTILE in driver.find_element(By.CSS_SELECTOR, "table.entrydialog").text
    assert driver.find_elements(By.CSS_SELECTOR, "img[src=x]") == []
    driver.get(url)
    assert "hello from the origin" not in driver.page_source

    # its Delete form replayed by plain HTTP without the token, with a forged
    # one, or from a foreign page changes nothing
    open_section(driver, "url-filtering")
    delete = driver.find_element(By.XPATH, "//form[.//input[@value='Delete']]")
    fields = {e.get_attribute("name"): e.get_attribute("value")
              for e in delete.find_elements(By.CSS_SELECTOR, "input[type=hidden]")}
    assert fields["action"] == "delete" and re.fullmatch(r"[0-9a-f]{64}", fields["token"])
    token = fields.pop("token")
    for form, referer in ((fields, REFERER), ({**fields, "token": "f" * 64}, REFERER),
                          ({**fields, "token": token}, "Referer: http://evil.example/")):
        ask(t.port, "/config", "POST", (referer, session), form)
        assert "onerror=alert(1)" in exported()
    assert t.log().count("web interface request from invalid referer") >= 3
    assert token not in t.log()

    # clicked, it deletes
    click(driver, driver.find_element(By.XPATH, "//input[@value='Delete']"))
    assert driver.find_elements(By.CSS_SELECTOR, "table.entrydialog") == []
    driver.get(url)
    assert "hello from the origin" in driver.page_source
