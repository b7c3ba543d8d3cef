#!/bin/sh
# Probes from inside the container, on loopback (so the Host check passes) with the token.
#   healthcheck.sh [live]  the service answers its health endpoint: 200 or 503 both count, since
#                          a failing session makes health 503 while the service is alive (one
#                          account with a wrong password must not get the service restarted)
#   healthcheck.sh ready   GET /readyz answers 200: every declared session was launched once
port=${PORT:-8768}
probe() { # path accept
  curl -s -o /dev/null -m 4 -w '%{http_code}' -H "Accept: $2" \
    ${VARDLEN_TOKEN:+-H "Authorization: Bearer $VARDLEN_TOKEN"} "http://127.0.0.1:$port$1"
}
case "${1:-live}" in
  live) case "$(probe / application/health+json)" in 200|503) exit 0 ;; *) exit 1 ;; esac ;;
  ready) [ "$(probe /readyz application/json)" = 200 ] ;;
  *) echo "usage: healthcheck.sh [live|ready]" >&2; exit 2 ;;
esac
