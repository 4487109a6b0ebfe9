"""Programs in network namespaces, each the real window on the real engine
library under its own X server, session bus and home, answering one
JavaScript expression per line through the window driver (`drv`)."""
import hashlib, json, os, queue, shutil, signal, subprocess, sys, tempfile, threading, time


class Run:
    """DRIVER LIB NETNS_SH WITH_XVFB SHOTS from the command line, a host-name
    prefix and subnet unique to this run, a work folder and an empty SHOTS
    folder; exits 77 (skipped) without root or without one of `tools`."""

    def __init__(self, tag, tools):
        self.driver, self.lib, self.netns, self.with_xvfb, self.shots = sys.argv[1:6]
        if os.geteuid() != 0:
            print("skipped: network namespaces need root")
            sys.exit(77)
        for tool in tools:
            if not shutil.which(tool):
                print("skipped: %s is not installed" % tool)
                sys.exit(77)
        pid = os.getpid()
        self.name, self.subnet = "%s%d" % (tag, pid % 100000), str(100 + pid % 100)
        self.work = tempfile.mkdtemp(prefix="crvn-window-")
        shutil.rmtree(self.shots, ignore_errors=True)
        os.makedirs(self.shots)
        self.started = time.monotonic()
        self.windows = []

    def check(self, cond, what):
        if not cond:
            raise AssertionError(what)
        print("ok: %s (%.1f s)" % (what, time.monotonic() - self.started), flush=True)

    def up(self, hosts=2):
        subprocess.run([self.netns, "up", self.name, str(hosts), self.subnet], check=True,
                       stdout=subprocess.DEVNULL)
        self.hosts = hosts

    def shape(self, host, rate):
        """Holds the host's link to `rate` (tc's notation, "400mbit")."""
        subprocess.run(["ip", "netns", "exec", "%s-%d" % (self.name, host), "tc", "qdisc", "add", "dev", "eth0",
                        "root", "tbf", "rate", rate, "burst", "512kb", "latency", "200ms"], check=True)

    def window(self, tag, host):
        w = Window(self, tag, "%s-%d" % (self.name, host), "10.%s.0.%d" % (self.subnet, host))
        self.windows.append(w)
        return w

    def two_windows(self, rate):
        """A on host 1, its link held to `rate`, and B on host 2, each through
        its first start to the home screen."""
        self.shape(1, rate)
        a, b = self.window("a", 1), self.window("b", 2)
        for w in (a, b):
            start_up(w)
        return a, b

    def close(self, failed):
        """Stops the windows (a last picture of each first) and the hosts; on a
        failure prints the end of each window's output."""
        for w in self.windows:
            w.shot("last")
            w.stop()
        subprocess.run([self.netns, "down", self.name, str(self.hosts)], stdout=subprocess.DEVNULL)
        for w in self.windows:
            if failed:
                with open(os.path.join(self.work, w.tag + ".log")) as f:
                    tail = f.read()[-4000:]
                print("---- %s's output (end) ----\n%s" % (w.tag, tail))
        if not failed or not os.environ.get("CRVN_KEEP_WORK"):
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print("kept", self.work)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Window:
    """One program, answering one JavaScript expression per line."""

    def __init__(self, run, tag, host, ip):
        self.run, self.tag, self.host, self.ip = run, tag, host, ip
        self.home = os.path.join(run.work, tag)
        xdg_run = os.path.join(self.home, "run")
        os.makedirs(xdg_run, mode=0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "QT_"))}
        env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"), XDG_RUNTIME_DIR=xdg_run,
                   QT_QUICK_BACKEND="software", LANG="C.UTF-8")
        self.data = os.path.join(env["XDG_DATA_HOME"], "corvane")
        self.log = open(os.path.join(run.work, tag + ".log"), "w")
        # A host name of its own, which names the device.
        self.p = subprocess.Popen(["ip", "netns", "exec", host, "unshare", "--uts", "/bin/sh", "-c",
                                   'hostname "$0" && exec "$@"', "desk-" + tag, "dbus-run-session", "--",
                                   "/bin/sh", run.with_xvfb] + os.environ.get("CRVN_WINDOW_WRAP", "").split()
                                  + [run.driver, "--engine-library", run.lib],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True,
                                  env=env, start_new_session=True, cwd=self.home)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.step = 0

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def js(self, expr, limit=20):
        self.p.stdin.write(expr.replace("\n", " ") + "\n")
        self.p.stdin.flush()
        try:
            line = self.lines.get(timeout=limit)
        except queue.Empty:
            raise AssertionError("%s: no answer to %s" % (self.tag, expr))
        if line is None:
            raise AssertionError("%s: the program ended with %s" % (self.tag, self.p.wait(10)))
        answer = json.loads(line)
        if "error" in answer:
            raise AssertionError("%s: %s: %s" % (self.tag, expr, answer["error"]))
        return answer["value"]

    def until(self, what, expr, limit=30):
        deadline = time.monotonic() + limit
        while True:
            try:
                value = self.js(expr)
            except AssertionError as e:
                if "no window yet" not in str(e) and "TypeError" not in str(e):
                    raise
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                self.shot("timeout")
                raise AssertionError("%s: timed out waiting for %s (%s)" % (self.tag, what, expr))
            time.sleep(0.2)

    def quiet(self):
        # Toasts over the top of the page go by themselves.
        self.until("no toast", "drv.find('QelToastView').every(t => !t.visible)", 10)

    def shot(self, what):
        # Buttons fade between their states; the picture waits for them.
        time.sleep(0.4)
        return self.grab(what)

    def grab(self, what):
        self.step += 1
        path = os.path.join(self.run.shots, "%s-%02d-%s.png" % (self.tag, self.step, what))
        try:
            self.js("drv.shot(%s)" % json.dumps(path))
        except (AssertionError, OSError):
            pass
        return path

    def screen(self, route):
        return "drv.shown(%s)" % json.dumps(route)

    def back(self, route):
        # The page's own navigator, as the app bar's back arrow does.
        self.js("drv.find('RoutePage').filter(p => p.screenItem === %s)[0].navigator.maybePop()" % self.screen(route))

    def shell_tab(self, tab):
        self.js("drv.find('DesktopShell')[0].controller.selectTab(%d)" % tab)

    def device_id(self):
        with open(os.path.join(self.data, "device_id.txt")) as f:
            return f.read().strip()

    def stop(self):
        try:
            self.p.stdin.close()
            self.p.wait(15)
        except Exception:
            try:
                os.killpg(self.p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.p.wait()
        self.log.close()


def start_up(w):
    """Splash, onboarding and permissions of a first start, to the home screen."""
    w.until("the first screen", "drv.shown('/onboarding') !== null || drv.shown('/devices') !== null", 60)
    if w.js("drv.shown('/onboarding') !== null"):
        w.shot("onboarding")
        w.js("drv.shown('/onboarding').finish()")
        w.until("the permission screen", "drv.shown('/permission') !== null || drv.shown('/devices') !== null")
        if w.js("drv.shown('/permission') !== null"):
            w.js("drv.shown('/permission').goHome()")
    w.until("the home screen", "drv.shown('/devices') !== null")


def lists(w, peer_id, trusted=None):
    cond = "d.id === %s" % json.dumps(peer_id)
    if trusted is not None:
        cond += " && d.trusted === %s" % ("true" if trusted else "false")
    return "drv.shown('/devices').controller.shownDevices.some(d => %s)" % cond


def offer(src, dst, dst_id, paths, shoot):
    """src drops `paths` on the device dst_id of its home screen and sends
    them from the send flow; answers once dst's receive request is shown.
    `shoot(what)` takes the pictures of the selection."""
    src.js("drv.shown('/devices').dropFiles(%s, %s)" % (json.dumps(dst_id), json.dumps(paths)))
    ctl = src.screen("/files") + ".controller"
    count = sum(len(os.listdir(p)) if os.path.isdir(p) else 1 for p in paths)
    src.until("the selection", "%s && %s.pickedCount === %d" % (src.screen("/files"), ctl, count))
    src.until("the send action enabled", ctl + ".sendEnabled")
    shoot("send-selection")
    src.js(ctl + ".sendAndGo()")
    src.until("the transfer centre", "drv.shown('/transfer-center') !== null")
    dst.until("the receive screen", "%s !== null && %s.controller.state === 'incoming'"
              % (dst.screen("/receive"), dst.screen("/receive")), 30)


def appearance(w, lang, theme):
    """The window's language ("en", "zh") and theme ("light", "dark")."""
    w.js("(function() { const s = drv.find('RootContent')[0].appSettings; s.setLocaleTag(%s); "
         "s.setThemeModeName(%s); return true })()" % (json.dumps(lang), json.dumps(theme)))


def look(windows, what, zh=None):
    """Pictures of each window in English light, then in Chinese dark (the
    checks of `zh` run while Chinese is shown), then English light again."""
    # Buttons and the theme cross-fade; the pictures wait for them.
    time.sleep(0.4)
    for w in windows:
        w.grab(what + "-en-light")
    for w in windows:
        appearance(w, "zh", "dark")
    time.sleep(0.5)
    if zh:
        zh()
    for w in windows:
        w.grab(what + "-zh-dark")
    for w in windows:
        appearance(w, "en", "light")
    time.sleep(0.3)


def text_shown(screen, text):
    """A shown text of the screen reads exactly `text`."""
    return "drv.within(%s, 'QelText').some(t => t.visible && t.text === %s)" % (screen, json.dumps(text))


def tap_peer(w, peer_id):
    w.js("(function() { const h = drv.shown('/devices'); h.onPeerTap(h.controller.shownDevices.find(d => d.id === %s)); "
         "return true })()" % json.dumps(peer_id))


def meet(run, rate):
    """Two windows on `rate`-held A and on B (Run.two_windows), in English
    light, each listing the other on its home screen; answers them and
    their device ids."""
    a, b = run.two_windows(rate)
    for w in (a, b):
        appearance(w, "en", "light")
    a_id, b_id = a.device_id(), b.device_id()
    a.until("B on A's home screen", lists(a, b_id), 45)
    b.until("A on B's home screen", lists(b, a_id), 45)
    return a, b, a_id, b_id


INBOUND_PAIRING = "drv.shown('inboundPairingSheet')"


def pair(a, b, a_id, b_id, ask=None, confirm=None):
    """A asks B to pair (`ask()`, else a tap on B on A's home screen) and B
    confirms (`confirm(button)` with the button's expression, else its
    action): each then trusts the other and both pairing screens close."""
    if ask:
        ask()
    else:
        tap_peer(a, b_id)
    button = "drv.within(%s, 'confirmButton')[0]" % INBOUND_PAIRING
    b.until("B's pairing request", "%s !== null && %s.visible" % (INBOUND_PAIRING, button))
    if confirm:
        confirm(button)
    else:
        b.js(button + ".action()")
    a.until("B trusted on A", lists(a, b_id, True), 30)
    b.until("A trusted on B", lists(b, a_id, True), 30)
    a.until("A's pairing screen closed", "drv.shown('/pairing') === null", 15)
    b.until("B's request closed", INBOUND_PAIRING + " === null", 15)
