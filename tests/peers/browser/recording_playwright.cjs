// A Playwright module for the driver's tests that starts no browser: its Chromium launcher
// appends the options it was given (one JSON line) to the file named by
// DORV_PLAYWRIGHT_RECORD, then fails like a browser that cannot start.
"use strict";
const fs = require("fs");

const chromium = {
  launch: async (options = {}) => {
    fs.appendFileSync(process.env.DORV_PLAYWRIGHT_RECORD, JSON.stringify(options) + "\n");
    throw new Error("no browser in this test");
  },
};

module.exports = { chromium };
