"""Runs the service in the foreground on this machine, against the local stand-in of the WAF API.

The service's machine paths (/etc/machine-id, /etc/nginx/kwaf, /var/log/kwaf) are placed under a
scratch folder through VEXA_ROOT, so the machine's own /etc and /var stay untouched. The stand-in
serves a host list, small real models, OpenAPI schemas and DV data on 127.0.0.1, and a second one
the vendor's GeoIP and ZozOV endpoints over HTTPS. A stand-in of the
`service` command records what the service orders; on `service vexa_main restart` this script does
what the service manager would: it stops the service and starts it again.

    python scripts/run_local.py [--dir .run]      (make run)

Ctrl-C stops the service, everything it started, and the stand-in.
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from fixtures.waf_api_standin import VendorGeoStandin, WafApiStandin  # noqa: E402

KEY = "demo-key"
GEO_TOKEN = "demo-token"
DEFAULT_PORTS = {"ml": 5101, "api": 5102, "mgmt": 5103}

SERVICE_STANDIN = """#!/bin/sh
# The service manager's command, as far as the service uses it: record the call and succeed.
echo "$*" >> "{calls}"
case "$*" in
  "nginx-debug status") exit 3 ;;
esac
exit 0
"""



def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


# One request record as the WAF's module writes it: a query argument that looks like an attack.
SAMPLE = {"request_id": "sample-1", "vhost": "shop.test", "method": "GET", "analysis_mode": 2,
          "uri": b64("/search"), "args": b64("q=<script>alert(document.cookie)</script>"),
          "ua": b64("Mozilla/5.0"), "cookie": "", "referer": "", "other_headers": b64("Host: shop.test"),
          "body": "", "blocked": 0, "mz": "", "ip": "127.0.0.1", "status": 200}


def port_or_free(port):
    """The default port when nothing uses it, else one the system hands out."""
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode:
        os.chmod(path, mode)


def prepare_root(root, api_base, ports):
    """The machine as a WAF installation leaves it: machine-id, log directory, kwaf.conf, vexa.conf."""
    shutil.rmtree(root, ignore_errors=True)
    base = os.path.join(root, "etc/nginx/kwaf")
    write(os.path.join(root, "etc/machine-id"), "0123456789abcdef0123456789abcdef\n")
    os.makedirs(os.path.join(root, "var/log/kwaf"))
    os.makedirs(os.path.join(base, "conf/global/db"))
    write(os.path.join(base, "conf/global/kwaf.conf"), f"kwaf_api_conf host={api_base};\n")
    write(os.path.join(base, "vexa.conf"),
          "[main]\n" + "".join(f"{opt} = 127.0.0.1:{ports[name]}\n" for opt, name in
                               (("tcp_socket", "ml"), ("api_socket", "api"), ("mgmt_socket", "mgmt"))))
    calls = os.path.join(root, "service.calls")
    write(os.path.join(root, "bin/service"), SERVICE_STANDIN.format(calls=calls), 0o755)
    write(os.path.join(root, "sample-request.json"), json.dumps(SAMPLE))
    return calls


class Service:
    """vexa.main() in a process group of its own, as the service manager starts it."""

    def __init__(self, root, env):
        self.root, self.env, self.proc = root, env, None

    def start(self):
        self.proc = subprocess.Popen([sys.executable, "-c", "import vexa; vexa.main()"], env=self.env,
                                     start_new_session=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        # The group also holds the manager process and any analysis child.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, AttributeError):
            pass


def follow(path, stop):
    """Prints the service's log as it grows."""
    while not os.path.exists(path) and not stop.is_set():
        time.sleep(0.2)
    with open(path) as f:
        while not stop.is_set():
            line = f.readline()
            if line:
                sys.stdout.write(line)
                sys.stdout.flush()
            else:
                time.sleep(0.2)


def interrupted(signum, frame):
    # The first signal ends the run; those that follow must not cut its clean-up short, or the
    # service outlives the run (make passes its own SIGTERM on, so a `kill` of the group is two).
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    raise KeyboardInterrupt


def main():
    # A terminal closed or a `kill` ends the run as Ctrl-C does: the service's group goes with it.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    parser = argparse.ArgumentParser(description="Run the service against the local WAF API stand-in.")
    parser.add_argument("--dir", default=".run", help="scratch folder that stands in for / (replaced)")
    args = parser.parse_args()
    root = os.path.abspath(args.dir)

    standin = WafApiStandin(KEY)
    ports = {name: port_or_free(port) for name, port in DEFAULT_PORTS.items()}
    calls = prepare_root(root, standin.base, ports)
    # The vendor's GeoIP and ZozOV endpoints, over HTTPS with a certificate of their own.
    vendor_geo = VendorGeoStandin(root, GEO_TOKEN)
    env = dict(os.environ, VEXA_ROOT=root, VEXA_LIC_KEY=KEY, VEXA_GEO_TOKEN=GEO_TOKEN,
               VEXA_GEOIP_HOST=vendor_geo.host, VEXA_ZOZOV_HOST=vendor_geo.host,
               VEXA_VENDOR_CA_FILE=vendor_geo.ca_file,
               PATH=os.path.join(root, "bin") + os.pathsep + os.environ.get("PATH", ""))
    service = Service(root, env)
    stop = threading.Event()
    threading.Thread(target=follow, args=(os.path.join(root, "var/log/kwaf/vexa.log"), stop), daemon=True).start()

    print(f"WAF API stand-in: {standin.base} (installation key {KEY!r})")
    print(f"GeoIP and ZozOV stand-in: https://{vendor_geo.host}")
    print(f"Machine root:     {root}  (VEXA_ROOT; log in var/log/kwaf/vexa.log)")
    print(f"ML port {ports['ml']}, OpenAPI port {ports['api']}, management port {ports['mgmt']} on 127.0.0.1")
    print("Send a sample request to the ML port and show the answer (the models arrive with the first")
    print("supervision pass, after which the service restarts itself; before that the answer ends in ,2):")
    print(f"  bash -c 'exec 3<>/dev/tcp/127.0.0.1/{ports['ml']}; cat {root}/sample-request.json >&3; "
          f"cat <&3; echo'")
    print("Ctrl-C stops everything.\n", flush=True)

    handled = 0
    try:
        service.start()
        while True:
            time.sleep(0.5)
            if os.path.exists(calls):
                with open(calls) as f:
                    restarts = f.read().splitlines().count("vexa_main restart")
                if restarts > handled:
                    handled = restarts
                    print("-- service manager: restarting the service", flush=True)
                    service.stop()
                    service.start()
            if service.proc.poll() is not None:
                print(f"-- the service ended with status {service.proc.returncode}", flush=True)
                return service.proc.returncode
    except KeyboardInterrupt:
        return 0
    finally:
        stop.set()
        service.stop()
        standin.close()
        vendor_geo.close()


if __name__ == "__main__":
    sys.exit(main())
