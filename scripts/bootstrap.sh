#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, as root.
# Idempotent: packages already present are kept, and SQLCipher is built only when its
# cache prefix does not hold it yet.
set -euo pipefail

DEPS_PREFIX="${KITEWHARF_DEPS_PREFIX:-/opt/kitewharf-deps}"
SQLCIPHER_VERSION="4.6.1"
SQLCIPHER_PREFIX="$DEPS_PREFIX/sqlcipher-$SQLCIPHER_VERSION"

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev clang-format lld
  dpkg-dev tcl
  libsodium-dev libargon2-dev libssl-dev nlohmann-json3-dev libexpected-dev libicu-dev
  libcurl4-openssl-dev libpsl-dev libboost-dev libboost-system-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  librust-blake3-dev b3sum
  python3 python3-cbor2 python3-nacl python3-argon2 python3-mnemonic python3-spake2 oathtool
  openssl libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev webkit2gtk-driver xvfb xauth xclip
  chromium libsecret-1-dev gnome-keyring dbus zbar-tools fonts-noto-color-emoji
  # fonts for every script of the interface's languages: Latin with Vietnamese, Devanagari,
  # Chinese in both scripts, Japanese and Korean
  fonts-dejavu-core fonts-noto-core fonts-noto-cjk
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine image may carry its own Node.js with npm; Debian's is taken only when none is there.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# SQLCipher: the system needs 4.6.1; Debian 12 ships 3.4.1, so the source package of the
# next Debian release is built here. The archive address is taken from this machine's own
# apt sources, so no host name is kept in the repository.
if [ -f "$SQLCIPHER_PREFIX/lib/pkgconfig/sqlcipher.pc" ] && [ -x "$SQLCIPHER_PREFIX/bin/sqlcipher" ]; then
  echo "bootstrap: SQLCipher $SQLCIPHER_VERSION already in $SQLCIPHER_PREFIX"
else
  echo "bootstrap: building SQLCipher $SQLCIPHER_VERSION into $SQLCIPHER_PREFIX"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  archive_uri=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    archive_uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' "$f")
    [ -n "$archive_uri" ] && break
  done
  if [ -z "$archive_uri" ] && [ -f /etc/apt/sources.list ]; then
    archive_uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|ftp):/) { print $i; exit } }' /etc/apt/sources.list)
  fi
  [ -n "$archive_uri" ] || { echo "bootstrap: no Debian archive address in the apt sources" >&2; exit 1; }
  mkdir -p "$work/lists/partial" "$work/parts"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive_uri trixie main" >"$work/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
            -o "Dir::State::Lists=$work/lists" -o "APT::Sandbox::User=root")
  apt-get "${apt_opts[@]}" update -qq
  (cd "$work" && apt-get "${apt_opts[@]}" source --download-only sqlcipher >/dev/null)
  [ -f "$work/sqlcipher_$SQLCIPHER_VERSION.orig.tar.gz" ] || { echo "bootstrap: the source package is not SQLCipher $SQLCIPHER_VERSION" >&2; exit 1; }
  tar -xzf "$work/sqlcipher_$SQLCIPHER_VERSION.orig.tar.gz" -C "$work"
  src=$(find "$work" -maxdepth 1 -type d -name 'sqlcipher*' | head -n 1)
  (
    cd "$src"
    CFLAGS="-O2 -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL -DSQLITE_THREADSAFE=1 \
      -DSQLITE_DEFAULT_FOREIGN_KEYS=1 -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS \
      -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE -DSQLITE_TEMP_STORE=3" \
    LDFLAGS="-lcrypto" \
    ./configure --prefix="$SQLCIPHER_PREFIX" --enable-tempstore=always --enable-threadsafe \
      --enable-fts5 --disable-tcl --disable-static >/dev/null
    make -j"$(nproc)" >/dev/null
    make install >/dev/null
  )
  rm -rf "$work"
  trap - EXIT
fi

# The peer-to-peer interoperability tests run an independent JavaScript implementation, and the
# web interface (ui/) is built with Svelte and Vite; both come from the npm registry, pinned
# by their committed lock files.
here=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$here"/tests/interop/*/ "$here"/tests/ui_browser/ "$here"/ui/; do
  [ -f "$dir/package-lock.json" ] || continue
  if [ ! -d "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
echo "bootstrap: done"
