"""install-update, the program an installed copy starts as root through pkexec, run the way pkexec
starts it: as root, with the package on standard input. It refuses what is not a release of this
program signed with the key it carries, says why on its last line and leaves no folder behind.
Nothing here installs a package: the machine's package database is only read."""
import base64
import glob
import os
import shutil
import subprocess
import tempfile

import pytest

import e2e_support as e2e
import release_support as releases

# A version no real update uses, so that the folders of another install running on this machine
# are not taken for ours.
VERSION = "0.0.1-helper-check"
FOLDERS = f"/var/tmp/lumaro-calendar-{VERSION}-updater-*"


def helper():
    path = os.environ.get("LUMARO_INSTALL_HELPER_E2E")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("LUMARO_INSTALL_HELPER_E2E must name the built lumaro-calendar-e2e-install-update")
    return path


@pytest.fixture(scope="module")
def folder():
    path = tempfile.mkdtemp(prefix="lumaro-install-helper-")
    os.chmod(path, 0o755)  # the helper is also started as an ordinary user from here
    yield path
    shutil.rmtree(path, ignore_errors=True)


def make_deb(folder, name, version):
    tree = os.path.join(folder, name)
    os.makedirs(os.path.join(tree, "DEBIAN"), exist_ok=True)
    with open(os.path.join(tree, "DEBIAN", "control"), "w", encoding="utf-8") as f:
        f.write(f"Package: {name}\nVersion: {version}\nArchitecture: all\n"
                "Maintainer: Test <test@example.test>\nDescription: helper check\n a package for the test\n")
    deb = os.path.join(folder, f"{name}.deb")
    e2e.run(["dpkg-deb", "--root-owner-group", "--build", tree, deb])
    return deb


def signature_text(path, key):
    """The manifest's form of a signature: the .minisig file in Base64."""
    return base64.b64encode(releases.sign(path, key).encode()).decode()


def run_helper(program, package, signature, user=False):
    command = [program, "--version", VERSION, "--signature", signature]
    if user:
        command = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
    # A caller's environment that would mislead a helper which used it.
    env = {"PATH": "/nonexistent", "TMPDIR": "/nonexistent"}
    with open(package, "rb") as f:
        return subprocess.run(command, stdin=f, capture_output=True, timeout=120, env=env,
                              cwd=os.path.dirname(package))


def last_line(result):
    lines = result.stderr.decode(errors="replace").strip().splitlines()
    return lines[-1] if lines else ""


def test_helper_refuses_what_is_not_a_signed_release_of_this_program_and_leaves_no_folder(folder):
    program = helper()
    key = releases.release_key()
    other_key = releases.make_key(os.path.join(folder, "other-key"))
    ours = make_deb(folder, "lumaro-calendar", "0.0.1~helper-check")
    tampered = os.path.join(folder, "tampered.deb")
    with open(ours, "rb") as f:
        data = bytearray(f.read())
    good_signature = signature_text(ours, key)
    data[len(data) // 2] ^= 1
    with open(tampered, "wb") as f:
        f.write(data)
    foreign = make_deb(folder, "lumaro-helper-check", "9.9.9")

    cases = [
        ("tampered after signing", tampered, good_signature,
         "install-update: The signature verification failed"),
        ("signed with another key", ours, signature_text(ours, other_key),
         "install-update: The signature was created with a different key than the one provided"),
        # Signed with the right key, so the helper writes it into its folder and reads its name
        # with dpkg-deb before it refuses it: the folder must still be gone afterwards.
        ("another program's package", foreign, signature_text(foreign, key),
         "install-update: check package: the package is lumaro-helper-check, not lumaro-calendar"),
    ]
    for name, package, signature, expected in cases:
        result = run_helper(program, package, signature)
        assert result.returncode == 4, (name, result.returncode, result.stderr)
        assert last_line(result) == expected, (name, result.stderr)
        assert glob.glob(FOLDERS) == [], name


def test_helper_refuses_to_run_without_root(folder):
    program = os.path.join(folder, "install-update")
    shutil.copy(helper(), program)
    os.chmod(program, 0o755)
    package = os.path.join(folder, "nothing.deb")
    with open(package, "wb") as f:
        f.write(b"not read")
    result = run_helper(program, package, "c2ln", user=True)
    assert result.returncode == 3, (result.returncode, result.stderr)
    assert last_line(result) == "install-update: check user: must run as root, through pkexec"
