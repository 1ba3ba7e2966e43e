"""A code-signed release: scripts/release.sh, given a code-signing certificate, signs the program,
the NSIS uninstaller, the NSIS installer and the MSI, and what wine installs from them is signed.
The certificate is made here by openssl, under a test authority that `osslsigncode verify` is told
to trust; no time-stamping server is asked (the tests have no network). The program is the
stand-in (stand_in.c)."""

import os
import shutil
import subprocess

import pytest

from conftest import EXE, InstallLayout, wait_for
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
VERSION = "2.0.8"
PASSWORD = "a test password"


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kwargs)


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """A test authority, a code-signing certificate under it (as PKCS#12 with PASSWORD, and as PEM
    with its key), and a minisign release key without a password."""
    d = tmp_path_factory.mktemp("keys")
    (d / "leaf.cnf").write_text("[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                "extendedKeyUsage=codeSigning\n")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "ca.key", "-out", d / "ca.pem",
        "-days", "2", "-subj", "/CN=Lumaro Test Code Signing CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "sign.key", "-out", d / "sign.csr",
        "-subj", "/CN=Lumaro Test Publisher")
    run("openssl", "x509", "-req", "-in", d / "sign.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
        "-CAcreateserial", "-out", d / "sign.pem", "-days", "2", "-extfile", d / "leaf.cnf", "-extensions", "leaf")
    run("openssl", "pkcs12", "-export", "-inkey", d / "sign.key", "-in", d / "sign.pem", "-certfile", d / "ca.pem",
        "-out", d / "sign.pfx", "-passout", f"pass:{PASSWORD}")
    (d / "password").write_text(PASSWORD + "\n")
    run("minisign", "-G", "-W", "-p", d / "release.pub", "-s", d / "release.key")
    return d


@pytest.fixture(scope="module")
def build(tmp_path_factory, packages):
    """A build folder as the release takes it: the program (the stand-in) and a DLL beside it."""
    d = tmp_path_factory.mktemp("build")
    shutil.copy(packages / f"stand-in-{VERSION}.exe", d / EXE)
    (d / "WebView2Loader.dll").write_bytes(b"MZ the stand-in loads no loader")
    return d


def release(keys, build, out, *sign_args, env=None):
    """Runs scripts/release.sh for both installers from `build`; returns the CompletedProcess."""
    (out / "lumaro-calendar_2.0.8_amd64.deb").write_bytes(b"!<arch>\ndebian-binary stand-in")
    return subprocess.run(
        ["bash", str(ROOT / "scripts" / "release.sh"), VERSION, "--base-url", "https://releases.test/d",
         "--out", str(out), "--package", str(out / "lumaro-calendar_2.0.8_amd64.deb"),
         "--windows-nsis-files", str(build), "--windows-msi-files", str(build), *map(str, sign_args)],
        env={**os.environ, "LUMARO_RELEASE_SECRET_KEY": str(keys / "release.key"), "LUMARO_RELEASE_PASSWORD": "",
             **(env or {})},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)


def verify(keys, path):
    """osslsigncode's verdict on `path` against the test authority: (succeeded, its output)."""
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(keys / "ca.pem"), "-in", str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode == 0 and "Succeeded" in result.stdout, result.stdout


@pytest.fixture(scope="module", params=["pkcs12 with a password file", "pem with the password in the environment"])
def signed(request, keys, build, tmp_path_factory):
    out = tmp_path_factory.mktemp("release")
    if request.param.startswith("pkcs12"):
        result = release(keys, build, out, "--sign-cert", keys / "sign.pfx", "--sign-password-file",
                         keys / "password")
    else:
        result = release(keys, build, out, "--sign-cert", keys / "sign.pem", "--sign-key", keys / "sign.key",
                         env={"LUMARO_SIGN_PASSWORD": ""})
    assert result.returncode == 0, result.stderr
    return out


def test_the_nsis_and_msi_installers_and_what_they_install_are_signed(wine, keys, build, signed):
    setup = signed / f"lumaro-calendar_{VERSION}_x64-setup.exe"
    msi = signed / f"lumaro-calendar_{VERSION}_x64_en-US.msi"
    for installer in (setup, msi):
        assert verify(keys, installer)[0], verify(keys, installer)[1]
    assert not verify(keys, build / EXE)[0], "the build folder's program was changed"

    layout = InstallLayout(wine)
    wine.run(setup, "/S")
    for installed in (layout.program, layout.host_dir / "uninstall.exe"):
        assert verify(keys, installed)[0], (installed, verify(keys, installed)[1])
    uninstaller = layout.host_dir / "uninstall.exe"
    wine.run(uninstaller, "/S")
    wait_for(lambda: not uninstaller.exists(), 60, "the uninstaller to remove itself")

    wine.run("msiexec", "/i", wine.windows_path(msi), "/qn")
    assert verify(keys, layout.program)[0], verify(keys, layout.program)[1]
    wine.run("msiexec", "/x", wine.windows_path(msi), "/qn")
    assert not layout.program.exists()

    # The manifest's minisign signature is over the signed installer.
    assert (signed / f"{setup.name}.minisig").is_file()
    run("minisign", "-V", "-p", keys / "release.pub", "-m", setup)


@pytest.mark.parametrize("case, args, env, error", [
    ("wrong password", ["--sign-cert", "sign.pfx"], {"LUMARO_SIGN_PASSWORD": "not it"}, "could not sign"),
    ("password on the command line", ["--sign-cert", "sign.pfx", "--sign-password", PASSWORD], {},
     "never from the command line"),
    ("a ready-made nsis installer", ["--sign-cert", "sign.pfx"], {}, "cannot be signed"),
])
def test_an_nsis_or_msi_release_that_cannot_be_signed_fails_and_says_why(keys, build, tmp_path, case, args, env, error):
    args = [keys / a if a.startswith("sign.") else a for a in args]
    if case.startswith("a ready-made"):
        (tmp_path / f"lumaro-calendar_{VERSION}_x64-setup.exe").write_bytes(b"MZ")
        result = subprocess.run(
            ["bash", str(ROOT / "scripts" / "release.sh"), VERSION, "--base-url", "https://releases.test/d",
             "--out", str(tmp_path / "out"), "--package", str(tmp_path / f"lumaro-calendar_{VERSION}_x64-setup.exe"),
             "--windows-nsis", str(tmp_path / f"lumaro-calendar_{VERSION}_x64-setup.exe"), *map(str, args)],
            env={**os.environ, "LUMARO_RELEASE_SECRET_KEY": str(keys / "release.key"), "LUMARO_SIGN_PASSWORD": PASSWORD},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    else:
        (tmp_path / "out").mkdir()
        result = release(keys, build, tmp_path / "out", *args, env=env)
    assert result.returncode != 0, case
    assert error in result.stderr, (case, result.stderr)
    assert not (tmp_path / "out" / "latest.json").exists(), case
