#!/bin/sh
# The online and update commands answer through the console bridge, with no service running:
# argument checks, the Spanish refusals, the status record and the presence loop's idle state.
set -eu
program="$1"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"

answers=$(printf '%s\n' \
  '{"id":1,"cmd":"get_background_service_status","args":{}}' \
  '{"id":2,"cmd":"configure_background_presence","args":{"supabaseUrl":"http://127.0.0.1:9/","publishableKey":"k","accessToken":"a","refreshToken":"r","expiresAt":0,"endpointId":"e","sessionId":"s"}}' \
  '{"id":3,"cmd":"stop_background_presence","args":{"sessionId":"nothing-stored"}}' \
  '{"id":4,"cmd":"lookup_recording","args":{"query":"   "}}' \
  '{"id":5,"cmd":"install_app_update","args":{"release":{"platform":"linux-x86_64","version":"1.2","downloadUrl":"x","sha256":"y"}}}' \
  '{"id":6,"cmd":"install_app_update","args":{"release":{"platform":"linux-x86_64","version":"1.2.3","downloadUrl":"file:///etc/passwd","sha256":"'"$(printf '%064d' 0)"'"}}}' \
  '{"id":7,"cmd":"install_app_update","args":{"release":{"platform":"linux-x86_64"}}}' \
  | "$program" console)

expect() {
  if ! printf '%s\n' "$answers" | grep -qF -- "$1"; then
    echo "missing answer: $1"
    printf '%s\n' "$answers"
    exit 1
  fi
}
expect '{"id":1,"ok":true,"result":{"connected":false,"lastSuccessAt":0,"lastError":null,"autostartEnabled":false}}'
expect '{"id":2,"ok":false,"error":"La configuración de presencia no es válida."}'
expect '{"id":3,"ok":true,"result":null}'
expect '{"id":4,"ok":false,"error":"invalid metadata query"}'
expect '{"id":5,"ok":false,"error":"La versión de la actualización no es válida."}'
expect '{"id":6,"ok":false,"error":"El origen de la actualización no es válido."}'
expect '{"id":7,"ok":false,"error":"invalid args `release` for command `install_app_update`: missing field `version`"}'
echo "console answers as expected"
