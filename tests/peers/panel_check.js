// Drives the control panel of a running Quorvane-core in headless Chromium and
// checks what a user sees. Prints "ok <check>" per passed check; on the first
// failure prints "FAIL <check>: <details>" and exits with status 1.
//
// usage: node panel_check.js <base-url> <api-key> <config.ini path> <nickname> <message>
//                            <expected config text after saving> <pid of the core>
// The last check stops the core (SIGTERM).
"use strict";

const fs = require("fs");
const { chromium } = require("playwright-core");

const [baseUrl, apiKey, configPath, nickname, message, expectedConfig, corePid] = process.argv.slice(2);
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const ACCESS = "Brak dostępu: podaj klucz API (api_key) w adresie ?key=… lub w polu klucza.";

function fail(check, details) {
  console.log(`FAIL ${check}: ${details}`);
  process.exitCode = 1;
  throw new Error(`${check} failed`);
}
function ok(check) { console.log(`ok ${check}`); }
function expectEqual(check, actual, expected) {
  if (actual !== expected) fail(check, `got ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
  ok(check);
}

async function main() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
    timeout: 60000,
  });
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    const apiRequests = [];
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith("/api/")) {
        apiRequests.push({ method: request.method(), url, headers: request.headers(), body: request.postData() });
      }
    });
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));

    // ---- loading with the key in the address
    await page.goto(`${baseUrl}/?key=${encodeURIComponent(apiKey)}`);
    expectEqual("title", await page.title(), "Quorvane");
    expectEqual("key removed from the address bar", new URL(page.url()).search, "");
    expectEqual("key kept for this tab", await page.evaluate(() => sessionStorage.getItem("quorvane_api_key")), apiKey);

    // ---- a stored message is shown as text
    await page.waitForSelector("#alert-list .alert");
    expectEqual("nickname shown literally", await page.textContent("#alert-list .alert .nick span"), nickname);
    expectEqual("message hidden at first", await page.isVisible("#alert-list .alert .msg-text"), false);
    await page.click("#alert-list .alert .show-msg");
    expectEqual("message shown literally", await page.textContent("#alert-list .alert .msg-text"), message);
    expectEqual("button toggles", await page.textContent("#alert-list .alert .show-msg"), "Ukryj wiadomość");
    await page.waitForTimeout(300);
    expectEqual("no donor markup became elements", await page.evaluate(() => document.querySelector("#inj, #alert-list img, #alert-list script") === null), true);
    expectEqual("no donor script ran", await page.evaluate(() => window.__pwned === undefined), true);
    expectEqual("counter", await page.textContent("#alert-count"), "1 z 1");

    // ---- icons are drawn by the page, not taken from an emoji font
    const drawnIcon = (selector) => page.$eval(selector, (button) => {
      const svg = button.querySelector("svg");
      return svg && svg.getBoundingClientRect().width > 0 && button.textContent.trim() === ""
        ? svg.querySelector("use").getAttribute("href") : "not drawn";
    });
    expectEqual("theme icon drawn", await drawnIcon("#dark-toggle"), "#i-sun");

    // ---- a re-send the program refuses is shown as a failure, never as sent
    await page.route("**/api/post/resend", (route) =>
      route.fulfill({ status: 502, contentType: "application/json", body: '{"error":"upstream"}' }));
    await page.click("#alert-list .alert .resend");
    await page.waitForFunction(() => document.querySelector("#toast").textContent !== "");
    expectEqual("failed re-send shown", await page.textContent("#toast"),
                "Błąd ponownej wysyłki: upstream (HTTP 502)");
    await page.unroute("**/api/post/resend");
    await page.route("**/api/post/resend", (route) =>
      route.fulfill({ status: 409, contentType: "application/json", body: '{"error":"in_progress"}' }));
    await page.click("#alert-list .alert .resend");
    await page.waitForFunction(() => document.querySelector("#toast").textContent.includes("in_progress"));
    expectEqual("re-send in progress shown as a failure", await page.textContent("#toast"),
                "Błąd ponownej wysyłki: ten alert jest właśnie wysyłany, spróbuj za chwilę (in_progress, HTTP 409)");
    await page.unroute("**/api/post/resend");

    // ---- the test-alert switch is the program's flag
    const flag = () => page.evaluate((key) => fetch("/api/settings/test-alerts", { headers: { "X-API-Key": key } })
      .then((r) => r.json()).then((j) => j.enabled), apiKey);
    expectEqual("test alerts off at start", await page.isChecked("#test-alerts"), false);
    await page.click("#tab-alerts label.switch");
    for (let i = 0; i < 50 && !(await flag()); i++) await page.waitForTimeout(100);
    expectEqual("switch sets the flag", await flag(), true);

    // ---- workflow: a rule is added, shown as text, edited and deleted
    await page.click("button[data-tab=rules]");
    const ruleName = '<i id="rinj">R</i>';
    page.once("dialog", (dialog) => dialog.accept(ruleName));
    await page.click("#rule-add");
    await page.waitForSelector("#rule-list .step.selected");
    expectEqual("rule name shown literally", await page.textContent("#rule-list .step .step-name"), ruleName);
    expectEqual("editor filled", await page.inputValue("#r-name"), ruleName);
    await page.selectOption("#r-method", "POST");
    expectEqual("body fields for POST", await page.isVisible("#r-body"), true);
    await page.fill("#r-url", "http://127.0.0.1:9/hook");
    await page.fill("#r-min", "5");
    await page.click("#rule-save");
    await page.waitForFunction(() => document.querySelector("#rule-status").textContent === "Zapisano");
    const stored = await page.evaluate((key) => fetch("/api/rules", { headers: { "X-API-Key": key } }).then((r) => r.json()), apiKey);
    expectEqual("rule stored", JSON.stringify(stored.map((r) => [r.name, r.action.method, r.action.url, r.condition.amount_min])),
                JSON.stringify([[ruleName, "POST", "http://127.0.0.1:9/hook", 5]]));
    expectEqual("no rule markup became elements", await page.evaluate(() => document.querySelector("#rinj") === null), true);
    await page.click("#rule-list .step button[title=Usuń]");
    await page.waitForSelector("#rule-list .step", { state: "detached" });
    expectEqual("editor empty after delete", await page.isVisible("#rule-none"), true);

    // ---- Connections: typed users stay as typed when users are added or removed
    await page.click("button[data-tab=connections]");
    await page.click("#tab-connections label.switch");
    const cards = () => page.$$eval("#mu-list .user-card", (all) => all.map((card) => ({
      title: card.querySelector(".user-head b").textContent,
      chip: card.querySelector(".chip").textContent,
      values: Array.from(card.querySelectorAll("input")).map((input) => input.value),
    })));
    const typed = [
      ["anna", "0f8fad5b-d9cb-469f-a165-70867728950e", "tok-anna"],
      ["bartek", "1f8fad5b-d9cb-469f-a165-70867728950e", "tok-bartek"],
      ["celina", "2f8fad5b-d9cb-469f-a165-70867728950e", "tok-celina"],
    ];
    const shown = (users) => JSON.stringify(users.map(([tag, rid, token]) => ({ title: "#" + tag, chip: "OK", values: [tag, rid, token] })));
    for (let i = 0; i < typed.length; i++) {
      await page.click("#mu-add");
      const inputs = await page.$$(`#mu-list .user-card:nth-child(${i + 1}) input`);
      for (let j = 0; j < typed[i].length; j++) await inputs[j].fill(typed[i][j]);
      expectEqual(`users kept after adding user ${i + 1}`, JSON.stringify(await cards()), shown(typed.slice(0, i + 1)));
    }
    await page.click("#mu-list .user-card:nth-child(2) .user-head button[title=Usuń]");
    expectEqual("users kept after removing one", JSON.stringify(await cards()), shown([typed[0], typed[2]]));
    expectEqual("users summary", await page.textContent("#mu-summary"), "Wszystko poprawne: 2 użytkowników.");

    // ---- the Setup form reads the file with the program's rules
    await page.click("button[data-tab=setup]");
    await page.waitForFunction(() => document.querySelector("#f-port").value !== "26210");
    const port = new URL(baseUrl).port;
    expectEqual("port loaded", await page.inputValue("#f-port"), port);
    expectEqual("colon separator read", await page.inputValue("#f-retries"), "3");
    expectEqual("switch word 'no' read as off", await page.isChecked("[data-key=notifications]"), false);
    expectEqual("api switch on", await page.isChecked("#f-api"), true);
    expectEqual("quoted value read", await page.inputValue("#f-fallback_email"), "ala ; ma@kota.pl");
    expectEqual("eye icon drawn", await drawnIcon("[data-secret=api_key] + .eye"), "#i-eye");
    await page.click("[data-secret=api_key] + .eye");
    expectEqual("eye shows the text", await page.getAttribute("[data-secret=api_key]", "type"), "text");
    expectEqual("eye icon follows", await drawnIcon("[data-secret=api_key] + .eye"), "#i-eye-off");
    await page.click("[data-secret=api_key] + .eye");

    // ---- validation blocks saving
    await page.$$eval("#tab-setup details.adv", (all) => all.forEach((d) => { d.open = true; }));
    await page.fill("#f-reconnect_min", "40");
    expectEqual("min above max blocks saving", await page.isDisabled("#save-settings"), true);
    expectEqual("min/max message", await page.textContent("#reconnect-error"), "Wartość min nie może być większa niż max.");
    await page.fill("#f-reconnect_min", "5");
    expectEqual("valid again", await page.isDisabled("#save-settings"), false);

    // ---- saving edits the file in place and sends the one typed secret
    await page.fill("#f-retries", "5");
    await page.fill("[data-secret=api_key]", "new-key");
    expectEqual("chip follows the field", await page.textContent("[data-chip=api_key]"), "ustawiono");
    const before = apiRequests.length;
    await page.click("#save-settings");
    await page.waitForFunction(() => document.querySelector("#save-status").textContent === "Zapisano ✓");
    ok("saved");
    expectEqual("indicator", await page.textContent("#dirty-state"), "Brak zmian");
    expectEqual("file edited in place", fs.readFileSync(configPath, "utf8"), expectedConfig);
    const secretPosts = apiRequests.slice(before).filter((r) => r.url.pathname === "/api/setup/secret");
    expectEqual("exactly one secret posted", JSON.stringify(secretPosts.map((r) => JSON.parse(r.body))),
                JSON.stringify([{ key: "api_key", value: "new-key" }]));

    // ---- a failing write is shown, not "Zapisano ✓"
    fs.renameSync(configPath, configPath + ".bak");
    fs.mkdirSync(configPath);
    try {
      await page.click("#save-settings");
      await page.waitForFunction(() => document.querySelector("#save-status").textContent.startsWith("Błąd zapisu"));
      const shown = await page.textContent("#save-status");
      if (!shown.includes("Is a directory (os error 21)")) fail("failure shown", shown);
      ok("failure shown");
      await page.waitForTimeout(500);
      expectEqual("no success after a failure", (await page.textContent("#save-status")).includes("Zapisano"), false);
    } finally {
      fs.rmdirSync(configPath);
      fs.renameSync(configPath + ".bak", configPath);
    }

    // ---- every request carried the key in its header, none in its address
    const api = apiRequests.filter((r) => r.url.pathname.startsWith("/api/"));
    if (api.length < 6) fail("requests seen", String(api.length));
    for (const r of api) {
      if (r.headers["x-api-key"] !== apiKey) fail("X-API-Key on every request", `${r.method} ${r.url}`);
      if (r.url.searchParams.has("key")) fail("no key in request addresses", `${r.method} ${r.url}`);
    }
    ok("X-API-Key on every request");

    // ---- dark mode and the key survive a reload (the address no longer has the key)
    await page.click("#dark-toggle");
    await page.reload();
    await page.waitForSelector("#alert-list .alert");
    expectEqual("dark mode kept", await page.evaluate(() => document.body.classList.contains("dark")), true);
    expectEqual("dark stored", await page.evaluate(() => localStorage.getItem("dark")), "1");
    expectEqual("moon drawn in dark mode", await drawnIcon("#dark-toggle"), "#i-moon");
    ok("messages load after reload with the stored key");

    // ---- in-place editing keeps the file's own layout: BOM, CRLF, a repeated
    // section (the first one counts, as for the program), a missing section
    const crlf = (lines) => lines.map((l) => l + "\r\n").join("");
    const apiLines = ["[api]", `port = ${port}`, `api_key = ${apiKey}`];
    fs.writeFileSync(configPath, "\uFEFF" + crlf(["[tipply]", "reconnect_min_seconds=2", "[application]", "api = on",
                                                  "[application]", "notifications = off", ...apiLines]));
    await page.reload();
    await page.click("button[data-tab=setup]");
    await page.waitForFunction(() => document.querySelector("#f-reconnect_min").value === "2");
    expectEqual("first of repeated sections counts", await page.isChecked("[data-key=notifications]"), true);
    await page.$$eval("#tab-setup details.adv", (all) => all.forEach((d) => { d.open = true; }));
    await page.click("label:has([data-key=notifications])");
    await page.fill("#f-retries", "7");
    await page.click("#save-settings");
    await page.waitForFunction(() => document.querySelector("#save-status").textContent === "Zapisano ✓");
    expectEqual("CRLF file edited in place", fs.readFileSync(configPath, "utf8"),
                "\uFEFF" + crlf(["[tipply]", "reconnect_min_seconds=2", "[application]", "api = on", "notifications = off",
                                 "[application]", "notifications = off", ...apiLines, "", "[streamelements]", "retries = 7"]));

    expectEqual("no script errors", JSON.stringify(pageErrors), "[]");

    // ---- the documentation page sends its own address's key with its live view
    const docs = await context.newPage();
    const latest = docs.waitForRequest((r) => r.url().includes("/api/get/messages/latest"));
    await docs.goto(`${baseUrl}/docs?key=${encodeURIComponent(apiKey)}`);
    const live = new URL((await latest).url());
    expectEqual("docs live view key", live.searchParams.get("key"), apiKey);
    expectEqual("docs live view waits", live.searchParams.get("wait") + "/" + live.searchParams.get("timeout"), "1/30");
    await docs.close();

    // ---- opened without the key: the lists say that the key is missing,
    // never that there is nothing to show; the key typed in loads them
    const bare = await (await browser.newContext()).newPage();
    bare.setDefaultTimeout(15000);
    const bareErrors = [];
    bare.on("pageerror", (error) => bareErrors.push(String(error)));
    await bare.goto(`${baseUrl}/`);
    await bare.waitForSelector("#alert-error", { state: "visible" });
    expectEqual("missing key said in place of the alerts", await bare.textContent("#alert-error"), ACCESS);
    expectEqual("no 'no alerts' text without the key", await bare.isVisible("#alert-empty"), false);
    await bare.waitForSelector("#rule-error", { state: "attached" });
    await bare.waitForFunction(() => document.querySelector("#rule-error").textContent !== "");
    expectEqual("missing key said in place of the rules", await bare.textContent("#rule-error"), ACCESS);
    expectEqual("key field shown", await bare.isVisible("#auth-key"), true);
    await bare.fill("#auth-key", apiKey);
    await bare.click("#auth-use");
    await bare.waitForSelector("#alert-list .alert");
    expectEqual("lists shown once the key is given", await bare.isVisible("#alert-error") || await bare.isVisible("#auth-card"), false);

    // ---- any other failed load is shown as a failure too
    await bare.route("**/api/get/messages", (route) =>
      route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"database is locked"}' }));
    await bare.reload();
    await bare.waitForSelector("#alert-error", { state: "visible" });
    expectEqual("failed load shown", await bare.textContent("#alert-error"),
                "Nie udało się wczytać alertów: database is locked (HTTP 500)");
    expectEqual("no 'no alerts' text after a failure", await bare.isVisible("#alert-empty"), false);
    expectEqual("no script errors without the key", JSON.stringify(bareErrors), "[]");

    // ---- the program stops: its alerts are no longer shown as current once a refresh fails
    await page.click("button[data-tab=alerts]");
    await page.waitForSelector("#alert-list .alert", { state: "visible" });
    process.kill(Number(corePid), "SIGTERM");
    await page.waitForSelector("#alert-error", { state: "visible", timeout: 30000 });
    expectEqual("no alert card after a failed refresh", await page.isVisible("#alert-list .alert"), false);
    expectEqual("the failure said instead", (await page.textContent("#alert-error")).startsWith("Nie udało się wczytać alertów"), true);
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  if (!process.exitCode) console.log(`FAIL unexpected: ${error && error.stack || error}`);
  process.exitCode = 1;
});
