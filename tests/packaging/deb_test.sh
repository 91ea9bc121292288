#!/usr/bin/env bash
# The install rules and the Debian package, made from an existing build (no
# compilation here): what `cmake --install` puts where, what the .deb holds
# (files, owners and modes, conffiles, Depends, maintainer scripts), and that
# systemd accepts its units, sysusers.d and tmpfiles.d files where systemd's
# tools are installed.
#
# deb_test.sh <cmake> <cpack> <build dir> <source dir>
set -uo pipefail
cmake=$1 cpack=$2 build=$3 src=$4

for tool in dpkg-deb dpkg dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool not found (scripts/setup.sh installs dpkg-dev)"; exit 77; }
done
tmp=$(mktemp -d /tmp/velmo-test-package-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# has <file> <line>: the file holds exactly this line.
has() { grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"; }

# Every environment variable the program reads (by its quoted name in src/),
# except what a live upgrade hands the new process (the descriptors VELMO_*_FD,
# VELMO_LISTEN_SOCKET_FILE): those are set by the gateway itself, never by the operator.
mapfile -t env_names < <(grep -rhoE '"(VELMO_[A-Z_]+|ADDR|SSO_[A-Z_]+|AUTH_DEV_EMAIL|COOKIE_SECURE|PLX_HOME)"' "$src/src" |
                         tr -d '"' | grep -vE '^VELMO_(.*_FD|LISTEN_SOCKET_FILE)$' | sort -u)
((${#env_names[@]} > 20)) || fail "found only ${#env_names[@]} variable names in $src/src"

# The environment file: every variable shown, commented out; nothing set.
check_env_file() {
  local f=$1
  for name in "${env_names[@]}"; do
    grep -qE "^#${name}" "$f" || fail "$f does not show $name"
  done
  if grep -vE '^(#|$)' "$f" >/dev/null; then fail "$f sets something: $(grep -vE '^(#|$)' "$f" | head -1)"; fi
}

frontend_files() { (cd "$src/frontend/dist" && find . -type f | sed 's|^\./||' | sort); }
# The docs, below share/doc/velmo-serve in the source tree's layout: every file of docs/.
mapfile -t docs < <(echo README.md; echo CONTRIBUTING.md; echo bench/README.md;
                    cd "$src" && find docs -type f | sort)

# ---- cmake --install into a staging prefix -----------------------------------
stage=$tmp/stage
"$cmake" --install "$build" --prefix "$stage" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install failed"; }
[[ -x $stage/bin/velmo-serve ]] || fail "no bin/velmo-serve"
[[ -x $stage/libexec/velmo-serve/velmo-box ]] || fail "no libexec/velmo-serve/velmo-box"
diff -r "$src/frontend/dist" "$stage/share/velmo-serve/frontend" >/dev/null || fail "share/velmo-serve/frontend differs from frontend/dist"
for d in "${docs[@]}"; do [[ -f $stage/share/doc/velmo-serve/$d ]] || fail "no share/doc/velmo-serve/$d"; done
# The service files follow the prefix.
unit=$stage/lib/systemd/system/velmo-serve.service
has "$unit" "ExecStart=$stage/bin/velmo-serve"
has "$unit" "EnvironmentFile=-$stage/etc/velmo-serve/velmo-serve.env"
has "$unit" "Environment=VELMO_STATIC_DIR=$stage/share/velmo-serve/frontend"
[[ -f $stage/lib/systemd/system/velmo-serve.socket ]] || fail "no lib/systemd/system/velmo-serve.socket"
[[ -f $stage/etc/velmo-serve/velmo-serve.env ]] || fail "no etc/velmo-serve/velmo-serve.env"
[[ -f $stage/lib/sysusers.d/velmo-serve.conf && -f $stage/lib/tmpfiles.d/velmo-serve.conf ]] || fail "no sysusers.d or tmpfiles.d file"

# ---- the package -------------------------------------------------------------
"$cpack" --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack failed"; }
debs=("$tmp"/pkg/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  cat "$tmp/cpack.log"
  fail "cpack made no single .deb: ${debs[*]}"
  echo "$failures failure(s)"; exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Control fields.
[[ $(dpkg-deb -f "$deb" Package) == velmo-serve ]] || fail "Package is $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Architecture) == $(dpkg --print-architecture) ]] || fail "Architecture is $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for want in 'lsof' 'systemd | adduser' 'libc6 (' 'libsystemd0' 'libhiredis'; do
  [[ ", $depends," == *", $want"* ]] || fail "Depends lacks $want"
done

# Files: exactly these, root's, with these modes.
dpkg-deb -c "$deb" >"$tmp/contents"
awk '$1 !~ /^d/ {print $6}' "$tmp/contents" | sort >"$tmp/files"
{
  echo ./etc/velmo-serve/velmo-serve.env
  echo ./usr/bin/velmo-serve
  echo ./usr/libexec/velmo-serve/velmo-box
  echo ./usr/lib/systemd/system/velmo-serve.service
  echo ./usr/lib/systemd/system/velmo-serve.socket
  echo ./usr/lib/sysusers.d/velmo-serve.conf
  echo ./usr/lib/tmpfiles.d/velmo-serve.conf
  for d in "${docs[@]}"; do echo "./usr/share/doc/velmo-serve/$d"; done
  frontend_files | sed 's|^|./usr/share/velmo-serve/frontend/|'
} | sort >"$tmp/want"
diff -u "$tmp/want" "$tmp/files" >&2 || fail "the package's files differ from the expected list (- expected, + packed)"
awk '$2 != "root/root" {print}' "$tmp/contents" | grep . >&2 && fail "files not owned by root/root"
mode() { awk -v p="$1" '$6 == p {print $1}' "$tmp/contents"; }
[[ $(mode ./usr/bin/velmo-serve) == -rwxr-xr-x ]] || fail "usr/bin/velmo-serve has mode $(mode ./usr/bin/velmo-serve)"
[[ $(mode ./etc/velmo-serve/velmo-serve.env) == -rw------- ]] || fail "the environment file has mode $(mode ./etc/velmo-serve/velmo-serve.env)"

# Control files: the conffile, the maintainer scripts.
ctl=$tmp/control
dpkg-deb -e "$deb" "$ctl"
[[ $(cat "$ctl/conffiles") == /etc/velmo-serve/velmo-serve.env ]] || fail "conffiles: $(cat "$ctl/conffiles")"
for s in postinst prerm postrm; do
  [[ -x $ctl/$s ]] || { fail "no executable $s"; continue; }
  sh -n "$ctl/$s" || fail "$s: syntax error"
done
grep -q 'systemd-sysusers velmo-serve.conf' "$ctl/postinst" || fail "postinst does not create the user from sysusers.d"
grep -q 'systemd-tmpfiles --create velmo-serve.conf' "$ctl/postinst" || fail "postinst does not create the data root from tmpfiles.d"

# What is inside.
root=$tmp/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/velmo-serve.service
for line in ExecStart=/usr/bin/velmo-serve EnvironmentFile=-/etc/velmo-serve/velmo-serve.env \
            Environment=VELMO_DATA=/var/lib/velmo-serve Environment=VELMO_STATIC_DIR=/usr/share/velmo-serve/frontend \
            User=velmo-serve KillMode=mixed NoNewPrivileges=yes ProtectSystem=strict \
            ReadWritePaths=/var/lib/velmo-serve PrivateTmp=yes Type=notify NotifyAccess=all \
            'ExecReload=/bin/kill -USR2 $MAINPID' LimitNOFILE=1048576 TasksMax=infinity; do
  has "$unit" "$line"
done
# AF_UNIX carries the readiness notifications and the hand-over of a live upgrade.
grep -qE '^RestrictAddressFamilies=(.* )?AF_UNIX( |$)' "$unit" || fail "the unit forbids AF_UNIX"
# The socket unit is optional: the service starts without it.
grep -E '^(Requires|Requisite|BindsTo)=.*velmo-serve\.socket' "$unit" >&2 && fail "the service depends on its socket unit"
socket=$root/usr/lib/systemd/system/velmo-serve.socket
has "$socket" "WantedBy=sockets.target"
# Where the gateway listens with and without socket activation must agree.
addr=$(sed -n 's/^#ADDR=//p' "$root/etc/velmo-serve/velmo-serve.env")
has "$socket" "ListenStream=$addr"
check_env_file "$root/etc/velmo-serve/velmo-serve.env"
has "$root/etc/velmo-serve/velmo-serve.env" "#VELMO_STATIC_DIR=/usr/share/velmo-serve/frontend"

# systemd's own checks, where its tools exist.
if command -v systemd-analyze >/dev/null; then
  # Copies side by side (the socket finds its service by name) whose ExecStart
  # names the unpacked binary (verify wants it to exist); any complaint counts,
  # also the ones it only warns about (unknown settings).
  mkdir -p "$tmp/unit"
  sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" >"$tmp/unit/velmo-serve.service"
  cp "$socket" "$tmp/unit/velmo-serve.socket"
  if ! SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$tmp/unit/velmo-serve.service" \
         "$tmp/unit/velmo-serve.socket" >"$tmp/verify.log" 2>&1 ||
     [[ -s $tmp/verify.log ]]; then
    cat "$tmp/verify.log" >&2
    fail "systemd-analyze verify complains about the units"
  fi
else
  echo "systemd-analyze not found: the units are not verified"
fi
# Into a scratch root; making files owned by the new user needs root.
if [[ $(id -u) -ne 0 ]]; then
  echo "not root: sysusers.d and tmpfiles.d are not tried"
elif command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null; then
  sysroot=$tmp/sysroot
  mkdir -p "$sysroot/etc"
  systemd-sysusers --root="$sysroot" "$root/usr/lib/sysusers.d/velmo-serve.conf" || fail "systemd-sysusers failed"
  grep -qE '^velmo-serve:x:[0-9]+:[0-9]+:velmo-serve gateway:/var/lib/velmo-serve:/usr/sbin/nologin$' \
    "$sysroot/etc/passwd" || fail "no system user velmo-serve: $(cat "$sysroot/etc/passwd")"
  systemd-tmpfiles --root="$sysroot" --create "$root/usr/lib/tmpfiles.d/velmo-serve.conf" || fail "systemd-tmpfiles failed"
  uid=$(awk -F: '$1 == "velmo-serve" {print $3}' "$sysroot/etc/passwd")
  [[ $(stat -c '%a %u' "$sysroot/var/lib/velmo-serve" 2>/dev/null) == "750 $uid" ]] ||
    fail "data root: $(stat -c '%a %u' "$sysroot/var/lib/velmo-serve" 2>&1)"
else
  echo "systemd-sysusers or systemd-tmpfiles not found: sysusers.d and tmpfiles.d are not tried"
fi

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "package ok"
