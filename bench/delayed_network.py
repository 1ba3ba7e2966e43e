"""The fake provider a real network's round trip away from the programs, for the whole-process
benchmark. This kernel has no netem, so the delay is made in user space by vde2: the programs'
namespace and the provider's (the DNS server's, which then serves the provider too) are each joined
by a veth pair to a bridge in a third namespace, the wire, where a vde switch (a hub) on one
bridge's tap and a wirefilter between that switch and the other bridge's tap hold every frame back.
DNS look-ups, TCP and TLS handshakes and every byte of the pages all cross it.

  programs: LINK --veth-- wire: [brA: tA] vde_switch -- wirefilter [brB: tB] --veth-- provider: PEER

The switch and the filter run in one process group of their own, which stop() ends, as it deletes
the wire's namespace; the provider's own stop deletes the other two."""
import json
import os
import signal
import subprocess
import time

import e2e_support as e2e


class DelayedProvider(e2e.Provider):
    def __init__(self, workdir, config, rtt_ms, jitter_ms):
        super().__init__(workdir, config)
        self.rtt_ms = rtt_ms
        self.jitter_ms = jitter_ms
        self.wire = f"{self.name}-wire"
        self.switch_dir = os.path.join(workdir, "vde-switch")
        self.wire_group = None
        self.wire_processes = []

    def server_namespace(self):
        return self.dns_name

    def server_address(self):
        return self.DNS_ADDRESS

    def make_link(self):
        run = e2e.run
        wire = ["ip", "-n", self.wire]
        run(["ip", "netns", "add", self.wire])
        # Nothing of IPv6 on the wire: its router solicitations would be the only other traffic.
        for scope in ("all", "default"):
            run(["ip", "netns", "exec", self.wire, "sysctl", "-qw", f"net.ipv6.conf.{scope}.disable_ipv6=1"])
        for inside, namespace, port in ((self.LINK, self.name, "wA"), (self.PEER, self.dns_name, "wB")):
            run(["ip", "link", "add", inside, "netns", namespace, "type", "veth", "peer", "name", port,
                 "netns", self.wire])
        for side in ("A", "B"):
            run(wire + ["link", "add", f"br{side}", "type", "bridge"])
            run(wire + ["tuntap", "add", "dev", f"t{side}", "mode", "tap"])
            for port in (f"w{side}", f"t{side}"):
                run(wire + ["link", "set", port, "master", f"br{side}", "up"])
            run(wire + ["link", "set", f"br{side}", "up"])
        self._start_wire()
        # Static neighbours: the first connection pays no address resolution on top of its round trip.
        programs_mac, provider_mac = (self._mac(["ip", "-n", ns], dev)
                                      for ns, dev in ((self.name, self.LINK), (self.dns_name, self.PEER)))
        run(["ip", "-n", self.name, "neigh", "replace", self.DNS_ADDRESS, "lladdr", provider_mac, "dev", self.LINK,
             "nud", "permanent"])
        run(["ip", "-n", self.dns_name, "neigh", "replace", self.ADDRESS, "lladdr", programs_mac, "dev", self.PEER,
             "nud", "permanent"])

    @staticmethod
    def _mac(ip, dev):
        return json.loads(e2e.run(ip + ["-j", "link", "show", "dev", dev]).stdout)[0]["address"]

    def _start_wire(self):
        netns = ["ip", "netns", "exec", self.wire]
        # Both read commands from standard input and end when it closes: a pipe held open until stop.
        switch = subprocess.Popen(netns + ["vde_switch", "--hub", "--tap", "tA", "--sock", self.switch_dir],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(self.workdir, "vde_switch.stderr"), "w"),
                                  process_group=0)
        self.wire_group = switch.pid
        self.wire_processes.append(switch)
        e2e.wait_for(lambda: os.path.exists(os.path.join(self.switch_dir, "ctl")) or switch.poll() is not None, 10,
                     "the vde switch")
        if switch.poll() is not None:
            raise RuntimeError("the vde switch did not start")
        # Half the round trip each way; each frame's delay varies uniformly by up to the jitter, and
        # the filter keeps the frames in order as a real path does.
        delay = f"{self.rtt_ms / 2:g}+{self.jitter_ms:g}" if self.jitter_ms else f"{self.rtt_ms / 2:g}"
        wirefilter = subprocess.Popen(netns + ["wirefilter", "-v", f"{self.switch_dir}:tap://tB", "-d", delay],
                                      stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(self.workdir, "wirefilter.stderr"), "w"),
                                      process_group=self.wire_group)
        self.wire_processes.append(wirefilter)

    def start(self):
        super().start()
        for process in self.wire_processes:
            if process.poll() is not None:
                raise RuntimeError(f"{process.args[4]} ended with status {process.returncode}")

    def round_trip(self, count=5):
        """The median time of a TCP handshake from the programs' namespace to the provider, in s."""
        script = ("import socket, statistics, time, sys\n"
                  "times = []\n"
                  f"for _ in range({count}):\n"
                  "    start = time.monotonic()\n"
                  f"    socket.create_connection(('{self.DNS_ADDRESS}', 443), timeout=5).close()\n"
                  "    times.append(time.monotonic() - start)\n"
                  "print(statistics.median(times))\n")
        return float(e2e.run(["ip", "netns", "exec", self.name, e2e.PYTHON, "-c", script]).stdout)

    def stop(self):
        try:
            super().stop()
        finally:
            self._stop_wire()
            e2e.run(["ip", "netns", "del", self.wire], check=False)

    def _stop_wire(self):
        if self.wire_group is None:
            return
        for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
            try:
                os.killpg(self.wire_group, sig)
            except ProcessLookupError:
                break
            deadline = time.monotonic() + wait
            for process in self.wire_processes:
                try:
                    process.wait(max(0.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    pass
            if all(p.poll() is not None for p in self.wire_processes):
                break
        for process in self.wire_processes:
            if process.stdin:
                process.stdin.close()
        self.wire_group = None
        self.wire_processes.clear()

