"""A pointer and a keyboard for a headless wlroots compositor, played from standard input.

Without an input device the compositor's seat has no pointer or keyboard capability and clients bind
neither; a virtual pointer (wlr-virtual-pointer-unstable-v1) and a virtual keyboard
(virtual-keyboard-unstable-v1) are such devices. The compositor's own cursor commands (swaymsg seat
... cursor set) move its cursor without telling the client under a pressed button, so a drag needs
the device's own motions, which go the way a mouse's do.

Commands, one a line: "move X Y" (layout pixels), "press", "release" (the left button), and
"key CHORD", a chord as xdotool writes one ("ctrl+p", "ctrl+equal", "Down"): its modifiers are
held, the key is pressed and released, and the modifiers let go, as fingers do. Each is answered
with "ok" once the compositor has handled it (a wl_display.sync round trip). "token" asks the
compositor for an xdg-activation token, as a notification server or a launcher does for the program
it hands the focus to, and is answered with "ok TOKEN".

Speaks the Wayland wire format itself, so that the tests need no bindings: a message is the object
id, then the size (high 16 bits) and opcode (low 16 bits), then the arguments in 32-bit words.

Usage: virtual_input.py SOCKET READY_FILE WIDTH HEIGHT (the layout's size, for absolute motion)"""
import array
import os
import select
import signal
import socket
import struct
import sys
import time

# Client object ids are handed out in order, each the next unused one.
(DISPLAY_ID, REGISTRY_ID, CALLBACK_ID, SEAT_ID, MANAGER_ID, POINTER_ID, ACTIVATION_ID, KEYBOARD_MANAGER_ID,
 KEYBOARD_ID) = range(1, 10)
BTN_LEFT = 0x110
# zwlr_virtual_pointer_v1 requests.
MOTION_ABSOLUTE, BUTTON, FRAME = 1, 2, 4
MANAGER = "zwlr_virtual_pointer_manager_v1"
ACTIVATION = "xdg_activation_v1"
KEYBOARD_MANAGER = "zwp_virtual_keyboard_manager_v1"
# zwp_virtual_keyboard_v1 requests, and the keymap format of XKB's text.
KEYMAP, KEY, MODIFIERS, KEYMAP_FORMAT_XKB_V1 = 0, 1, 2, 1
# A US keymap by its parts; the compositor compiles it with libxkbcommon, which follows the includes.
KEYMAP_TEXT = """xkb_keymap {
  xkb_keycodes { include "evdev+aliases(qwerty)" };
  xkb_types { include "complete" };
  xkb_compat { include "complete" };
  xkb_symbols { include "pc+us+inet(evdev)" };
};
"""
# The compositor forwards the keyboard's modifier state as the device reports it, not as its keys
# imply: a chord sends both. Masks as in every keymap built on "complete" (Shift, Lock, Control, Mod1).
MODIFIER_MASKS = {"shift": 1, "ctrl": 4, "alt": 8}
# Linux input event codes (linux/input-event-codes.h).
MODIFIER_KEYS = {"shift": 42, "ctrl": 29, "alt": 56}
KEYS = {**{chr(ord("a") + i): code for i, code in enumerate(
    [30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44])},
        "1": 2, "2": 3, "3": 4, "4": 5, "5": 6, "6": 7, "7": 8, "8": 9, "9": 10, "0": 11,
        "minus": 12, "equal": 13, "return": 28, "escape": 1, "tab": 15, "space": 57,
        "up": 103, "left": 105, "right": 106, "down": 108, "f5": 63}
# xdg_activation_v1.get_activation_token, xdg_activation_token_v1.commit and destroy, and its event done.
GET_ACTIVATION_TOKEN, TOKEN_COMMIT, TOKEN_DESTROY, TOKEN_DONE = 1, 3, 4, 0


def message(object_id, opcode, payload=b""):
    return struct.pack("<II", object_id, ((8 + len(payload)) << 16) | opcode) + payload


def string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def send_with_fd(self, data, fd):
        """A message with a file descriptor argument: the descriptor travels beside the bytes."""
        self.sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])

    def events(self):
        """Yields (object id, opcode, payload) for every event, blocking for more."""
        while True:
            while len(self.buffer) >= 8:
                object_id, word = struct.unpack_from("<II", self.buffer)
                size = word >> 16
                if len(self.buffer) < size:
                    break
                payload, self.buffer = self.buffer[8:size], self.buffer[size:]
                yield object_id, word & 0xFFFF, payload
            data = self.sock.recv(65536)
            if not data:
                return
            self.buffer += data


def read_string(payload, offset):
    (length,) = struct.unpack_from("<I", payload, offset)
    text = payload[offset + 4:offset + 4 + length - 1].decode()
    return text, offset + 4 + length + (-length % 4)


def main():
    path, ready = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    conn = Connection(path)
    conn.send(message(DISPLAY_ID, 1, struct.pack("<I", REGISTRY_ID)))  # wl_display.get_registry
    conn.send(message(DISPLAY_ID, 0, struct.pack("<I", CALLBACK_ID)))  # wl_display.sync
    globals_ = {}
    events = conn.events()
    for object_id, opcode, payload in events:
        if object_id == DISPLAY_ID and opcode == 0:
            sys.exit(f"wayland error: {payload!r}")
        if object_id == REGISTRY_ID and opcode == 0:  # wl_registry.global
            (name,) = struct.unpack_from("<I", payload)
            interface, offset = read_string(payload, 4)
            globals_[interface] = name
        if object_id == CALLBACK_ID and opcode == 0:  # wl_callback.done
            break
    if MANAGER not in globals_ or "wl_seat" not in globals_:
        sys.exit(f"the compositor offers no {MANAGER} or wl_seat")

    def bind(name, interface, version, new_id):  # wl_registry.bind with an untyped new_id
        return message(REGISTRY_ID, 0, struct.pack("<I", name) + string(interface) + struct.pack("<II", version, new_id))

    conn.send(bind(globals_["wl_seat"], "wl_seat", 1, SEAT_ID))
    conn.send(bind(globals_[MANAGER], MANAGER, 1, MANAGER_ID))
    # zwlr_virtual_pointer_manager_v1.create_virtual_pointer(seat, id)
    conn.send(message(MANAGER_ID, 0, struct.pack("<II", SEAT_ID, POINTER_ID)))
    if ACTIVATION in globals_:
        conn.send(bind(globals_[ACTIVATION], ACTIVATION, 1, ACTIVATION_ID))
    if KEYBOARD_MANAGER not in globals_:
        sys.exit(f"the compositor offers no {KEYBOARD_MANAGER}")
    conn.send(bind(globals_[KEYBOARD_MANAGER], KEYBOARD_MANAGER, 1, KEYBOARD_MANAGER_ID))
    # zwp_virtual_keyboard_manager_v1.create_virtual_keyboard(seat, id); a keyboard has no keys
    # until it has a keymap, handed over as a file the compositor maps.
    conn.send(message(KEYBOARD_MANAGER_ID, 0, struct.pack("<II", SEAT_ID, KEYBOARD_ID)))
    keymap = KEYMAP_TEXT.encode() + b"\0"
    keymap_fd = os.memfd_create("keymap")
    os.write(keymap_fd, keymap)
    conn.send_with_fd(message(KEYBOARD_ID, KEYMAP, struct.pack("<II", KEYMAP_FORMAT_XKB_V1, len(keymap))), keymap_fd)
    os.close(keymap_fd)
    next_id = KEYBOARD_ID + 1

    def round_trip():
        nonlocal next_id
        callback, next_id = next_id, next_id + 1
        conn.send(message(DISPLAY_ID, 0, struct.pack("<I", callback)))
        for object_id, opcode, payload in events:
            if object_id == DISPLAY_ID and opcode == 0:
                sys.exit(f"wayland error: {payload!r}")
            if object_id == callback and opcode == 0:
                return
        sys.exit("the compositor went away")

    def activation_token():
        # A token asked for without a serial or a surface: wlroots grants one to any client then,
        # as it does to a notification server that is no Wayland client of its own.
        nonlocal next_id
        if ACTIVATION not in globals_:
            sys.exit(f"the compositor offers no {ACTIVATION}")
        token, next_id = next_id, next_id + 1
        conn.send(message(ACTIVATION_ID, GET_ACTIVATION_TOKEN, struct.pack("<I", token)))
        conn.send(message(token, TOKEN_COMMIT))
        for object_id, opcode, payload in events:
            if object_id == DISPLAY_ID and opcode == 0:
                sys.exit(f"wayland error: {payload!r}")
            if object_id == token and opcode == TOKEN_DONE:
                text, _ = read_string(payload, 0)
                # The token object goes; the token itself stays valid until it is used.
                conn.send(message(token, TOKEN_DESTROY))
                return text
        sys.exit("the compositor went away")

    def chord(text):
        *modifiers, key = text.lower().split("+")
        if key not in KEYS or any(m not in MODIFIER_KEYS for m in modifiers):
            sys.exit(f"unknown key {text!r}")
        mask = 0

        def send_key(code, pressed):
            stamp = int(time.monotonic() * 1000) & 0xFFFFFFFF
            conn.send(message(KEYBOARD_ID, KEY, struct.pack("<III", stamp, code, int(pressed))))

        def send_modifiers():
            conn.send(message(KEYBOARD_ID, MODIFIERS, struct.pack("<IIII", mask, 0, 0, 0)))

        for m in modifiers:
            send_key(MODIFIER_KEYS[m], True)
            mask |= MODIFIER_MASKS[m]
            send_modifiers()
        send_key(KEYS[key], True)
        send_key(KEYS[key], False)
        for m in reversed(modifiers):
            send_key(MODIFIER_KEYS[m], False)
            mask &= ~MODIFIER_MASKS[m]
            send_modifiers()

    round_trip()
    with open(ready, "w", encoding="utf-8"):
        pass
    width, height = int(sys.argv[3]), int(sys.argv[4])
    # Events that come unasked are read and dropped while waiting for the next command.
    while True:
        readable, _, _ = select.select([sys.stdin, conn.sock], [], [])
        if conn.sock in readable:
            data = conn.sock.recv(65536)
            if not data:
                return
            conn.buffer += data
        if sys.stdin not in readable:
            continue
        line = sys.stdin.readline()
        if not line:
            return
        words = line.split()
        stamp = int(time.monotonic() * 1000) & 0xFFFFFFFF
        if words[0] == "move":
            conn.send(message(POINTER_ID, MOTION_ABSOLUTE,
                              struct.pack("<IIIII", stamp, int(words[1]), int(words[2]), width, height)))
        elif words[0] == "token":
            print(f"ok {activation_token()}", flush=True)
            continue
        elif words[0] == "key":
            chord(words[1])
            round_trip()
            print("ok", flush=True)
            continue
        elif words[0] in ("press", "release"):
            conn.send(message(POINTER_ID, BUTTON, struct.pack("<III", stamp, BTN_LEFT, int(words[0] == "press"))))
        else:
            sys.exit(f"unknown command {line!r}")
        conn.send(message(POINTER_ID, FRAME))
        round_trip()
        print("ok", flush=True)


if __name__ == "__main__":
    main()
