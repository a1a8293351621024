// One login cycle scripted with playwright-core alone, as a user of the library would write
// it: launch Chromium with the same pin and host mapping, open the login page, fill the two
// fields, submit and wait for the form's answer, close. bench/browser_bench.cjs runs it beside
// the same cycle through the protected-browser driver.
"use strict";

async function directCycle(playwright, site, values) {
  const started = Date.now();
  const browser = await playwright.chromium.launch({
    headless: true,
    args: [`--ignore-certificate-errors-spki-list=${site.spki}`,
      `--host-resolver-rules=MAP login.example.test 127.0.0.1`, "--no-proxy-server", "--disable-quic"],
    timeout: 15000,
  });
  const launchMs = Date.now() - started;
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${site.origin}/good`, { waitUntil: "domcontentloaded" });
  await page.locator("#login #user").fill(values.user);
  await page.locator("#login #pass").fill(values.password);
  const answer = page.waitForResponse((r) => r.request().method() === "POST" && r.url() === `${site.origin}/session`);
  await page.locator("#login").evaluate((form) => form.requestSubmit()).catch(() => {});
  const status = (await answer).status();
  await context.close();
  await browser.close();
  if (status !== 200) throw new Error(`direct cycle: status ${status}`);
  return { totalMs: Date.now() - started, launchMs };
}

module.exports = { directCycle };
