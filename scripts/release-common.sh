# Shared by scripts/install and scripts/package (sourced, not run).
# The install layout (one user, no root rights):
#   $XDG_DATA_HOME/com.djtarsel.desktop/app/<version>/   one folder per version
#       bin/dj-tarsel                                    the program
#       share/com.djtarsel.desktop.svg                   its icon
#   $XDG_DATA_HOME/com.djtarsel.desktop/app/current      link to the running version
#   ~/.local/bin/dj-tarsel                               launcher: runs current/bin/dj-tarsel
#   $XDG_DATA_HOME/applications/com.djtarsel.desktop.desktop and the icon under icons/hicolor

djt_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
djt_id=com.djtarsel.desktop
djt_data=${XDG_DATA_HOME:-$HOME/.local/share}
djt_versions=$djt_data/$djt_id/app
djt_test_key_dir=$HOME/.config/dj-tarsels/release-test-key

# A word for /bin/sh: single quotes, with each quote inside closed, escaped and reopened.
sh_quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# The version a built program reports ("dj-tarsel 0.2.33").
program_version() {
  local words
  read -r -a words < <("$1" --version) || die "$1 does not run"
  [[ ${words[1]:-} =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "$1 reports no version"
  echo "${words[1]}"
}

# Makes the version folder $2 from the program $1 (debugging sections stripped).
make_version_folder() {
  mkdir -p "$2/bin" "$2/share"
  objcopy --strip-debug "$1" "$2/bin/dj-tarsel" 2>/dev/null || cp "$1" "$2/bin/dj-tarsel"
  chmod 755 "$2/bin/dj-tarsel"
  cp "$djt_root/scripts/desktop/$djt_id.svg" "$2/share/$djt_id.svg"
}

# The local test key pair, made once; never used for real releases.
ensure_test_key() {
  if [ ! -f "$djt_test_key_dir/minisign.key" ]; then
    mkdir -p "$djt_test_key_dir"
    minisign -G -W -p "$djt_test_key_dir/minisign.pub" -s "$djt_test_key_dir/minisign.key" >/dev/null
    chmod 600 "$djt_test_key_dir/minisign.key"
  fi
}
