#!/usr/bin/env bash
# Signs a Windows program, installer or MSI in place with the release's code-signing certificate
# (Authenticode, SHA-256, with osslsigncode):
#
#   scripts/sign-windows.sh FILE
#
# The certificate comes from the environment, as scripts/release.sh sets it:
#   LUMARO_SIGN_CERT            a PKCS#12 file (.pfx, .p12) with the key and the chain, or a PEM
#                               certificate (with its chain) when LUMARO_SIGN_KEY names the key
#   LUMARO_SIGN_KEY             the PEM private key, for a PEM certificate
#   LUMARO_SIGN_PASSWORD        the password of the PKCS#12 file or of the key, or
#   LUMARO_SIGN_PASSWORD_FILE   a file whose first line is that password
#   LUMARO_SIGN_TIMESTAMP       optional: an RFC 3161 time-stamping server, so that the signature
#                               stays valid after the certificate expires
#   LUMARO_SIGN_DESCRIPTION     optional: the name Windows shows for the signed file
# The password reaches osslsigncode on its standard input, never on a command line. Fails, saying
# why, when the file cannot be signed; the file is then left as it was.
set -euo pipefail

file=${1:-}
if [ -z "$file" ] || [ ! -f "$file" ]; then
  echo "sign-windows: usage: sign-windows.sh FILE (an existing file, not '$file')" >&2
  exit 2
fi
cert=${LUMARO_SIGN_CERT:-}
if [ -z "$cert" ] || [ ! -r "$cert" ]; then
  echo "sign-windows: LUMARO_SIGN_CERT must name a readable certificate file, not '$cert'" >&2
  exit 2
fi
if ! command -v osslsigncode >/dev/null; then
  echo "sign-windows: osslsigncode is missing (Debian's package osslsigncode)" >&2
  exit 1
fi

password=${LUMARO_SIGN_PASSWORD:-}
if [ -n "${LUMARO_SIGN_PASSWORD_FILE:-}" ]; then
  if [ ! -r "$LUMARO_SIGN_PASSWORD_FILE" ]; then
    echo "sign-windows: cannot read the password file $LUMARO_SIGN_PASSWORD_FILE" >&2
    exit 2
  fi
  IFS= read -r password <"$LUMARO_SIGN_PASSWORD_FILE" || true
fi

args=(sign -h sha256 -readpass -)
if [ -n "${LUMARO_SIGN_KEY:-}" ]; then
  args+=(-certs "$cert" -key "$LUMARO_SIGN_KEY")
else
  args+=(-pkcs12 "$cert")
fi
[ -z "${LUMARO_SIGN_DESCRIPTION:-}" ] || args+=(-n "$LUMARO_SIGN_DESCRIPTION")
[ -z "${LUMARO_SIGN_TIMESTAMP:-}" ] || args+=(-ts "$LUMARO_SIGN_TIMESTAMP")

# Signed beside the file, then moved over it, so that a failure leaves the file untouched.
signed="$file.signing"
rm -f "$signed"
if ! output=$(osslsigncode "${args[@]}" -in "$file" -out "$signed" <<<"$password" 2>&1); then
  rm -f "$signed"
  echo "sign-windows: could not sign $file: $(grep -v '^$' <<<"$output" | tail -n 3 | tr '\n' ' ')" >&2
  exit 1
fi
mv -f "$signed" "$file"
