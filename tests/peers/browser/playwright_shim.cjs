// The tests' Playwright module: playwright-core from tests/peers/node, whose Chromium launcher
// starts Debian's Chromium (playwright-core downloads no browser of its own).
"use strict";
const path = require("path");
const core = require(path.join(__dirname, "..", "node", "node_modules", "playwright-core"));

const executablePath = "/usr/bin/chromium";
const chromium = Object.create(core.chromium);
chromium.launch = (options = {}) => core.chromium.launch({ ...options, executablePath });

module.exports = { ...core, chromium };
