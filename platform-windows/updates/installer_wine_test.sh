#!/bin/bash
# The installer's publisher check and its start under wine, with copies of the probe signed by
# osslsigncode at test time: a test root (trusted in this test's own wine prefix) with two
# code-signing certificates, A and B. The copy signed with A plays the agent.
#   same signer (A)            accepted, and started with "/P" in its own folder
#   unsigned, tampered, B      refused, never started
#   A outside the folders, a non-.exe name   never started
# and the HTTPS client against a local server (127.0.0.1:443, named localhost) whose certificate
# the test root signed: refused before the root is trusted, then status and body as served, the
# 4 MiB cap, redirects, the request's header and user agent.
# usage: installer_wine_test.sh WINE_RUN WINEPREFIX PROBE.exe
set -uo pipefail
WINE_RUN=$(realpath "$1")
PREFIX=$(realpath -m "$2")
PROBE=$(realpath "$3")
SKIP=77
UNTRUSTED="the installer is not signed by this program's publisher"

for tool in osslsigncode certtool; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit $SKIP; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
win() { printf 'Z:%s' "${1//\//\\}"; }

cd "$work" || exit 1
cat >ca.tmpl <<'T'
cn = "Corvane Test Root"
ca
cert_signing_key
expiration_days = 30
T
cat >signer.tmpl <<'T'
organization = "Corvane Test"
signing_key
code_signing_key
expiration_days = 30
T
certtool --generate-privkey --key-type rsa --bits 2048 --outfile ca.key 2>/dev/null &&
  certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem 2>/dev/null &&
  certtool --certificate-info --infile ca.pem --outder --outfile ca.der 2>/dev/null || { echo "FAIL: test root"; exit 1; }
for who in a b; do
  sed "1i cn = \"Corvane Test Publisher ${who^^}\"" signer.tmpl >"$who.tmpl"
  certtool --generate-privkey --key-type rsa --bits 2048 --outfile "$who.key" 2>/dev/null &&
    certtool --generate-certificate --load-privkey "$who.key" --load-ca-certificate ca.pem --load-ca-privkey ca.key \
      --template "$who.tmpl" --outfile "$who.pem" 2>/dev/null || { echo "FAIL: certificate $who"; exit 1; }
  cat "$who.pem" ca.pem >"$who-chain.pem"
done
sign() {  # sign KEY IN OUT
  osslsigncode sign -certs "$1-chain.pem" -key "$1.key" -n "Corvane" -h sha256 -in "$2" -out "$3" >/dev/null 2>&1 ||
    { echo "FAIL: osslsigncode $1 $3"; exit 1; }
}

mkdir -p app/installer data/Updates elsewhere
sign a "$PROBE" app/corvane-agent.exe
sign a "$PROBE" data/Updates/Corvane-Setup-9.9.9.exe
sign b "$PROBE" data/Updates/Corvane-Setup-9.9.8.exe
cp "$PROBE" data/Updates/Corvane-Setup-9.9.7.exe
sign a "$PROBE" data/Updates/Corvane-Setup-9.9.6.exe
# Tampered: one byte in the middle of the signed code changes after signing.
size=$(stat -c %s data/Updates/Corvane-Setup-9.9.6.exe)
at=$((size / 3))
old=$(od -An -tu1 -j "$at" -N1 data/Updates/Corvane-Setup-9.9.6.exe | tr -d ' ')
printf "$(printf '\\%03o' $(((old + 1) % 256)))" | dd of=data/Updates/Corvane-Setup-9.9.6.exe bs=1 seek="$at" conv=notrunc 2>/dev/null
sign a "$PROBE" elsewhere/Corvane-Setup-9.9.9.exe
sign a "$PROBE" data/Updates/Corvane-Setup-9.9.9.com
osslsigncode verify -CAfile ca.pem data/Updates/Corvane-Setup-9.9.6.exe >/dev/null 2>&1 &&
  fail "osslsigncode itself still takes the tampered copy"

agent() { "$WINE_RUN" "$PREFIX" "$work/app/corvane-agent.exe" "$@" 2>/dev/null; }


# The HTTPS client, while the test root is not trusted yet: a local server on port 443.
https_checks() {
  cat >server.tmpl <<'T'
cn = "localhost"
dns_name = "localhost"
tls_www_server
signing_key
encryption_key
expiration_days = 30
T
  certtool --generate-privkey --key-type rsa --bits 2048 --outfile server.key 2>/dev/null &&
    certtool --generate-certificate --load-privkey server.key --load-ca-certificate ca.pem --load-ca-privkey ca.key \
      --template server.tmpl --outfile server.pem 2>/dev/null || { fail "server certificate"; return; }
  cat >server.py <<'PY'
import http.server, ssl, sys
BODIES = {"/ok": (200, b'{"tag_name": "v9.9.9"}'), "/exact": (200, b"x" * 4194304), "/over": (200, b"x" * 4194305),
          "/missing": (404, b"not here"), "/empty": (200, b"")}
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open("requests.log", "a") as f:
            f.write(f"{self.path}|{self.headers.get('User-Agent')}|{self.headers.get('Accept')}\n")
        if self.path in ("/to-http", "/to-https"):
            self.send_response(302)
            self.send_header("Location", ("http" if self.path == "/to-http" else "https") + "://localhost/ok")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status, body = BODIES.get(self.path, (500, b"?"))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 443), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain("server.pem", "server.key")
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
PY
  python3 server.py >server.out 2>&1 &
  server_pid=$!
  for _ in $(seq 1 50); do grep -q ready server.out 2>/dev/null && break; sleep 0.1; done
  if ! grep -q ready server.out; then
    echo "note: no local HTTPS server on 127.0.0.1:443 ($(tail -1 server.out)); the HTTPS cases are left out"
    kill "$server_pid" 2>/dev/null
    return
  fi
  out=$(agent fetch https://localhost/ok)
  [[ $out == "WinHttpSendRequest: "* ]] && pass "an untrusted server certificate is refused ($out)" ||
    fail "untrusted server certificate ($out)"
  agent add-root "$(win "$work/ca.der")" >/dev/null
  for case in "ok|status 200 22" "exact|status 200 4194304" "over|response too large" "missing|status 404 8" \
              "empty|status 200 0" "to-https|status 200 22" "to-http|WinHttpReceiveResponse: *"; do
    out=$(agent fetch "https://localhost/${case%%|*}")
    # shellcheck disable=SC2053  # the expectation may be a pattern
    [[ $out == ${case#*|} ]] && pass "https /${case%%|*}: $out" || fail "https /${case%%|*}: want ${case#*|}, got $out"
  done
  if [[ -s requests.log ]] && ! grep -v "|Corvane/0.0.0-test|application/vnd.github+json$" requests.log; then
    pass "the request's user agent and Accept header"
  else
    fail "user agent and Accept header ($(head -3 requests.log))"
  fi
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
}
https_checks
out=$(agent add-root "$(win "$work/ca.der")")
[[ $out == "root added" ]] || { echo "FAIL: the test root is not taken ($out)"; exit 1; }

# The check alone.
out=$(agent trust "$(win "$work/data/Updates/Corvane-Setup-9.9.9.exe")")
if [[ $out != trusted ]]; then
  case $out in
    *"WinVerifyTrust: "*) echo "SKIP: wine's WinVerifyTrust does not accept the test signature ($out)"; exit $SKIP ;;
  esac
  fail "same signer accepted ($out)"
else
  pass "same signer accepted"
fi
for case in "9.9.8.exe|signed by another certificate" "9.9.7.exe|WinVerifyTrust: " "9.9.6.exe|WinVerifyTrust: "; do
  file=${case%%|*}
  want=${case#*|}
  out=$(agent trust "$(win "$work/data/Updates/Corvane-Setup-$file")")
  if [[ $out == "$UNTRUSTED: "* && $out == *"$want"* ]]; then pass "$file refused ($out)"; else fail "$file refused with \"$want\" ($out)"; fi
done

# The start: only the trusted .exe inside an allowed folder runs, with "/P" in its own folder.
updates=$(win "$work/data/Updates")
installer=$(win "$work/app/installer")
out=$(agent start "$(win "$work/data/Updates/Corvane-Setup-9.9.9.exe")" "$updates" "$installer")
ran=data/Updates/Corvane-Setup-9.9.9.exe.ran
for _ in $(seq 1 100); do [[ -s $ran ]] && break; sleep 0.2; done
if [[ $out == started && -s $ran ]]; then
  if [[ $(cat "$ran") == $'arg /P\ncwd '"$updates" ]]; then pass "started with /P in its folder"
  else fail "started with /P in its folder ($(cat "$ran"))"; fi
else
  fail "the trusted installer starts ($out)"
fi
for file in 9.9.8.exe 9.9.7.exe 9.9.6.exe; do
  out=$(agent start "$(win "$work/data/Updates/Corvane-Setup-$file")" "$updates" "$installer")
  [[ $out == "$UNTRUSTED: "* ]] && pass "$file not started" || fail "$file not started ($out)"
done
out=$(agent start "$(win "$work/elsewhere/Corvane-Setup-9.9.9.exe")" "$updates" "$installer")
[[ $out == *"gestartet werden nur .exe-Dateien"* ]] && pass "outside the folders not started" || fail "outside the folders ($out)"
out=$(agent start "$(win "$work/data/Updates/Corvane-Setup-9.9.9.com")" "$updates" "$installer")
[[ $out == *"gestartet werden nur .exe-Dateien"* ]] && pass "a .com file not started" || fail "a .com file ($out)"
out=$(agent start "$(win "$work/data/Updates/../Updates/Corvane-Setup-9.9.9.exe")" "$updates" "$installer")
[[ $out == started ]] && pass "a path with .. that stays inside is the same file" || fail "path with .. ($out)"
sleep 1
for f in data/Updates/Corvane-Setup-9.9.[876].exe.ran elsewhere/*.ran data/Updates/*.com.ran; do
  [[ -e $f ]] && fail "$f ran"
done

((failures == 0)) && echo "all passed"
((failures == 0))
