// Checks for the controls' script tests, put in front of each test script
// (cscript has no include; see tests/controls/com_script_host.h). One
// line per check: "ok <name>", "FAIL <name>: <detail>" or, for a row left
// out, "note <name>: <why>"; then summary() prints "<N> passed, <N> failed",
// which the C++ test reads (the script's exit code is not relied on).
var checkCounts = { passed: 0, failed: 0 };

function say(text) {
    WScript.Echo(text);
}

function show(value) {
    if (value === undefined) {
        return "undefined";
    }
    if (value === null) {
        return "null";
    }
    if (typeof value == "string") {
        return "\"" + value + "\" (string)";
    }
    return String(value) + " (" + typeof value + ")";
}

function pass(name) {
    checkCounts.passed++;
    say("ok " + name);
}

function fail(name, detail) {
    checkCounts.failed++;
    say("FAIL " + name + ": " + detail);
}

function note(name, why) {
    say("note " + name + ": " + why);
}

function describeError(e) {
    var text = "exception";
    if (e && e.number !== undefined) {
        text += " 0x" + (e.number >>> 0).toString(16);
    }
    if (e && e.description) {
        text += " " + e.description;
    }
    return text;
}

// Runs fn, which gives the value; the check passes when it is exactly
// expected (same type and value).
function check(name, fn, expected) {
    var got;
    try {
        got = fn();
    } catch (e) {
        fail(name, describeError(e));
        return undefined;
    }
    if (got === expected) {
        pass(name);
    } else {
        fail(name, "got " + show(got) + ", expected " + show(expected));
    }
    return got;
}

// The check passes when fn throws.
function checkThrows(name, fn) {
    try {
        var got = fn();
        fail(name, "no exception, got " + show(got));
    } catch (e) {
        pass(name);
    }
}

// The script's arguments "name=value" as an object of strings.
function namedArguments() {
    var named = {};
    for (var i = 0; i < WScript.Arguments.length; i++) {
        var a = String(WScript.Arguments.Item(i));
        var at = a.indexOf("=");
        if (at > 0) {
            named[a.substring(0, at)] = a.substring(at + 1);
        }
    }
    return named;
}

function summary() {
    say(checkCounts.passed + " passed, " + checkCounts.failed + " failed");
}
