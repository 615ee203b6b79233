# Counts the Wine server requests of the signature benchmark's steps from
# the server's own trace (wineserver -d1), by kind. The benchmark marks each
# step with the open of an event named "csp_sign_bench mark <step>
# begin|end" (tests/csp/csp_sign_bench.c); a step's requests are those of
# the marking thread between its two marks, and the requests of the
# process's other threads meanwhile are counted beside them.
#
#   awk -v first="label|label" -f bench-trace.awk trace
#
# first: the labels of the first-signature processes in their order. The
# steady run's requests are given per signature: its count comes with the
# mark "steady signatures <count>".
#
# Kinds: the device lock (the named machine-wide mutex), the provider mutex
# and the algorithm library's lock (the first two unnamed mutexes made while
# the provider loads, in that order), windows and messages (in a signature
# the registrar query), the sockets (the HID shim's transport and its
# waits), and the rest by request name.
BEGIN {
    nkinds = split("dev prov win sock other", kinds, " ")
    nfirst = split(first, firstlabel, "|")
    winre = "window|message|desktop|winstation|user_handle|atom|hook|class|timer|queue|thread_input|parent|" \
            "focus|foreground|active|caret|cursor|clipboard|key_state"
}

function handles_of(line,    s) {
    if (!match(line, /handles=\{[0-9a-f,]*\}/)) {
        return ""
    }
    s = substr(line, RSTART + 9, RLENGTH - 10)
    return s
}

function field(line, key,    re) {
    re = key "=[0-9a-f]+"
    if (!match(line, re)) {
        return ""
    }
    return substr(line, RSTART + length(key) + 1, RLENGTH - length(key) - 1)
}

# The kind of a handle's object in process p, "" when not one of ours.
function hkind(p, h) {
    return ((p ":" h) in hk) ? hk[p ":" h] : ""
}

# Sets kind (and, for "other", the request's label in what) of one request.
function classify(p, name, line,    hs, n, i, k, best) {
    what = name
    if (name == "select" || name == "release_mutex") {
        if (name == "select") {
            hs = handles_of(line)
        } else {
            hs = field(line, "handle")
        }
        if (hs == "") {
            # The wait that delivers a socket's completion to the thread.
            kind = lastkind[t] == "sock" ? "sock" : "other"
            what = name " (no handle)"
            return
        }
        n = split(hs, hh, ",")
        best = ""
        for (i = 1; i <= n; ++i) {
            k = hkind(p, hh[i])
            if (k != "") {
                best = k
            }
        }
        if (best == "dev" || best == "prov") {
            kind = best
        } else if (best == "queue") {
            kind = "win"
        } else if (best == "sock" || best == "sockev") {
            kind = "sock"
        } else if (best == "alg") {
            kind = "other"
            what = name " (algorithm library lock)"
        } else {
            kind = "other"
        }
        return
    }
    if (name ~ /_socket$/ || name == "set_async_direct_result" || name == "get_async_result" ||
        (name == "open_file_object" && line ~ /Device\\\\Afd/) ||
        (name == "ioctl" && hkind(p, field(line, "handle")) == "sock")) {
        kind = "sock"
        return
    }
    if (name ~ winre) {
        kind = "win"
        return
    }
    kind = "other"
}

function count(key, p, name, line) {
    classify(p, name, line)
    lastkind[t] = kind
    n[key, kind]++
    n[key, "all"]++
    if (kind == "other") {
        if (!((key, what) in on)) {
            olist[key] = olist[key] SUBSEP what
        }
        on[key, what]++
    }
}

/^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]: [a-z_]+\(/ {
    t = substr($0, 1, 4)
    rest = substr($0, 7)
    name = rest
    sub(/\(.*/, "", name)
    reply = substr(rest, length(name) + 2, 1) == ")"
    p = (t in pid) ? pid[t] : ""
    if (reply) {
        req = last[t]
        if (name == "init_first_thread") {
            # Process ids come back: each process gets a key of its own.
            pid[t] = field(rest, "pid") "#" (++gen)
        } else if (name == "new_thread" && req ~ /process=ffffffff/) {
            pid[field(rest, "tid")] = p
        } else if (p != "" && name == "get_msg_queue" && rest ~ /handle=[0-9a-f]+/) {
            hk[p ":" field(rest, "handle")] = "queue"
        } else if (p != "" && rest ~ /= [A-Z_0-9]* *\{ handle=[0-9a-f]+/ && name ~ /^(create|open)_/) {
            h = field(rest, "handle")
            delete hk[p ":" h]
            if (req ~ /HlavoringQEVDevShareMutex/) {
                hk[p ":" h] = "dev"
            } else if (name == "create_mutex" && req ~ /name=L""/ && (t in inacq)) {
                k = ++nunnamed[p]
                hk[p ":" h] = k == 1 ? "alg" : (k == 2 ? "prov" : "unnamed")
            } else if (name == "open_file_object" && req ~ /Device\\\\Afd/) {
                hk[p ":" h] = "sock"
            }
        }
        next
    }
    last[t] = rest
    if (p == "") {
        next
    }
    if (name == "close_handle") {
        delete hk[p ":" field(rest, "handle")]
    }
    if (name ~ /_socket$/ && match(rest, /event=[0-9a-f]+/)) {
        hk[p ":" substr(rest, RSTART + 6, RLENGTH - 6)] = "sockev"
    }
    if (name == "open_event" && rest ~ /name=L"csp_sign_bench mark /) {
        m = rest
        sub(/.*name=L"csp_sign_bench mark /, "", m)
        sub(/".*/, "", m)
        edge = m
        sub(/.* /, "", edge)
        step = substr(m, 1, length(m) - length(edge) - 1)
        if (step == "steady signatures") {
            nsig[p] = edge + 0
            next
        }
        if (step ~ /^acquire/) {
            if (edge == "begin") {
                inacq[t] = 1
            } else {
                delete inacq[t]
            }
        }
        if (!(p in seenp)) {
            seenp[p] = 1
            porder[++np] = p
        }
        if (step == "main") {
            next
        }
        key = p SUBSEP step
        if (edge == "begin") {
            open[t] = key
            if (!(key in stepseen)) {
                stepseen[key] = 1
                steps[p] = steps[p] SUBSEP step
            }
        } else {
            delete open[t]
        }
        next
    }
    whole[p]++
    if (t in open) {
        count(open[t], p, name, rest)
    } else {
        # Another thread of a process with an open step counts beside it.
        for (u in open) {
            if (pid[u] == p && u != t) {
                n[open[u], "threads"]++
            }
        }
    }
}

function row(label, key, div,    i, s, m, names, shown, b) {
    s = sprintf("    %-46s", label)
    for (i = 1; i <= nkinds; ++i) {
        s = s sprintf(" %7.1f", n[key, kinds[i]] / div)
    }
    s = s sprintf(" %7.1f %7.1f", n[key, "all"] / div, n[key, "threads"] / div)
    print s
    if (olist[key] != "") {
        # The largest first, at most six of them.
        m = split(substr(olist[key], 2), names, SUBSEP)
        s = ""
        for (shown = 0; shown < 6 && shown < m; ++shown) {
            b = 0
            for (i = 1; i <= m; ++i) {
                if (names[i] != "" && (b == 0 || on[key, names[i]] > on[key, names[b]])) {
                    b = i
                }
            }
            s = s sprintf("%s%s %.1f", shown > 0 ? ", " : "", names[b], on[key, names[b]] / div)
            names[b] = ""
        }
        print "      other: " s (m > 6 ? ", ..." : "")
    }
}

END {
    print "Wine server requests by kind (the server's own trace of one more, shorter run):"
    printf "    %-46s %7s %7s %7s %7s %7s %7s %7s\n", "", "device", "provid.", "windows", "sockets", "other",
           "in all", "other"
    printf "    %-46s %7s %7s %7s %7s %7s %7s %7s\n", "", "lock", "mutex", "", "(shim)", "", "", "threads"
    nfound = 0
    base = -1
    for (i = 1; i <= np; ++i) {
        p = porder[i]
        if ((p SUBSEP "steady") in stepseen) {
            k = (p in nsig) ? nsig[p] : signatures
            printf "  steady state, per signature (%d signatures):\n", k
            row("signature", p SUBSEP "steady", k)
        } else if (steps[p] == "") {
            base = whole[p]
        } else {
            ++nfound
            printf "  first signature, %s:\n", nfound <= nfirst ? firstlabel[nfound] : "process " nfound
            ns = split(substr(steps[p], 2), st, SUBSEP)
            for (j = 1; j <= ns; ++j) {
                row(st[j], p SUBSEP st[j], 1)
            }
            printf "    the whole process: %d requests; the same program without the provider: %d\n", whole[p], base
            base = -1
        }
    }
    print "  windows: window and message requests (in a signature, the registrar query); sockets: the HID"
    print "  shim's transport and its waits; other threads: the same process's other threads meanwhile"
}
