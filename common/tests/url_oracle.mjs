// Node's URL and URLSearchParams as the reference for our URL parser's tests.
//
// Reads a JSON request {"parse": [input, ...], "relative": [[input, base], ...],
// "set_scheme": [[input, scheme], ...], "form": [text, ...]} from the file named on the command line and writes the answers, in the
// same order, to standard output as one JSON object with the same keys.
import { readFileSync } from "node:fs";

function components(url) {
  return {
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    pairs: [...url.searchParams],
  };
}

function parse(input) {
  try {
    return components(new URL(input));
  } catch (_) {
    return null;
  }
}

function parseRelative([input, base]) {
  try {
    return components(new URL(input, base));
  } catch (_) {
    return null;
  }
}

function setScheme([input, scheme]) {
  const url = new URL(input);
  url.protocol = scheme;
  return url.href;
}

const request = JSON.parse(readFileSync(process.argv[2], "utf8"));
process.stdout.write(
  JSON.stringify({
    parse: (request.parse ?? []).map(parse),
    relative: (request.relative ?? []).map(parseRelative),
    set_scheme: (request.set_scheme ?? []).map(setScheme),
    form: (request.form ?? []).map((text) => [...new URLSearchParams(text)]),
  }),
);
