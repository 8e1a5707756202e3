"""Crash cases for the back end, in the manner of LevelDB's fault tests: an
operation is started through the test bridge, the process is killed with
SIGKILL at a chosen moment, and two restarts are checked against what the
operation had acknowledged by then:

  1. a plain restart: every acknowledged change is there, and catalog and
     files agree (each row has its original and a metadata file naming it);
  2. from the files as the crash left them, a restart after the catalog file
     was overwritten with garbage: every item that an answer acknowledged or
     an event announced comes back from the metadata files with its name, tags
     and collections, and nothing acknowledged as deleted comes back.

Events are read from the bridge's event stream, as the page reads them, until
the stream ends with the process: an event that left the process before the
kill was announced, one still queued inside it was not. "import-progress"
carries counts only, so what it announced is a number of the operation's
items, which must then be back at least that many times.

Used by fault_bridge.sh (a fixed table of kill points, in `make test`) and by
bench/fault_bench.py (random operations and kill points, in `make bench`).
Every operation keeps a model of what it has been told; only the model is
checked, so a change the process had not yet answered may be there or not."""
import base64, glob, json, os, random, signal, sqlite3, struct, subprocess, threading, time, zlib

import bridge_harness
from bridge_harness import TOKEN, environment, free_port, request, temp_folder


def png(seed):
    """A tiny PNG whose colour and size follow `seed`: distinct content per seed."""
    w, h = 8 + seed % 13, 6 + seed % 7
    pixel = bytes(((seed * 37) % 256, (seed * 91) % 256, (seed * 53 + 7) % 256))
    raw = (b"\x00" + pixel * w) * h
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def write_pictures(folder, prefix, seeds):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for s in seeds:
        p = f"{folder}/{prefix}{s:04}.png"
        with open(p, "wb") as f: f.write(png(s))
        paths.append(p)
    return paths


class Model:
    """What the process acknowledged: items by name with the tags and
    collections they must keep, and names that must stay deleted; and what its
    events announced: (how many, of which names, in which collections)."""
    def __init__(self):
        self.items = {}
        self.gone = set()
        self.trashed = set()  # in the trash, or deleted for good: never out of it
        self.announced = []

    def item(self, name):
        return self.items.setdefault(name, {"tags": set(), "folders": set()})


class Backend:
    """One vault in a home of its own, with the bridge process that serves it."""
    def __init__(self, exe, label):
        self.exe = exe
        self.tmp = temp_folder(label)
        self.env = environment(self.tmp)
        self.proc = None
        self.pid = None
        self.root = None
        self.may_relaunch = False  # set by operations that relaunch the process

    def start(self):
        if self.may_relaunch:
            # A relaunch that an operation asked for may already be serving.
            try:
                info = bridge_harness.wait_info(seconds=3)
                self.pid, self.proc = info["pid"], None
                self.root = call("library_root")["value"]
                return
            except SystemExit:
                pass
        self.proc = subprocess.Popen([self.exe, "--test-bridge", str(bridge_harness.port)], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        info = bridge_harness.wait_info(seconds=60)
        self.pid = info["pid"]
        self.root = call("library_root")["value"]

    def kill(self):
        """SIGKILL to the process that serves the port and, after an operation that
        relaunches, to a relaunch that its death set off."""
        for _ in range(5):
            pid = self.pid
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            if self.proc is not None and self.proc.pid == pid:
                self.proc.wait(timeout=30)
            while alive(pid):
                time.sleep(0.02)
            if not self.may_relaunch: return
            try:
                self.pid = bridge_harness.wait_info(not_pid=pid, seconds=3)["pid"]
                self.proc = None
            except SystemExit:
                return

    def keep_disk(self):
        """The files as the crash left them, kept aside for a second restart."""
        subprocess.run(["cp", "-a", self.tmp, self.tmp + ".crashed"], check=True)

    def back_to_crash(self):
        subprocess.run(["rm", "-rf", self.tmp], check=True)
        os.rename(self.tmp + ".crashed", self.tmp)

    def create_vault(self):
        """A vault of the user's own: the first-run scratch vault is made anew at
        every start until one exists."""
        old = self.pid
        self.may_relaunch = True
        try:
            call("create_vault", {"parent": self.env["HOME"], "name": "Refs"}, timeout=30)
        except Exception:
            pass  # answered by a relaunch
        if self.proc is not None and self.proc.pid == old:
            self.proc.wait(timeout=30)
        info = bridge_harness.wait_info(not_pid=old, seconds=60)
        self.pid = info["pid"]
        self.root = call("library_root")["value"]
        assert self.root.startswith(self.env["HOME"]), self.root
        self.may_relaunch = False

    def catalog(self):
        with open(f"{self.root}/vault.json") as f: vault_id = json.load(f)["vault_id"]
        return f"{self.env['CORVANE_CONFIG_DIR']}/caches/{vault_id}/catalog.db"

    def destroy_catalog(self):
        path = self.catalog()
        with open(path, "wb") as f: f.write(os.urandom(8192))
        for suffix in ("-wal", "-shm"):
            if os.path.exists(path + suffix): os.remove(path + suffix)

    def rows(self):
        """Every item of the catalog: name -> (in trash, tags, collections, path, hash)."""
        db = sqlite3.connect(f"file:{self.catalog()}?mode=ro", uri=True, timeout=30)
        try:
            out = {}
            for name, trashed, tags, folders, path, digest in db.execute(
                    "SELECT a.name, a.deleted_at IS NOT NULL,"
                    " (SELECT group_concat(t.name, char(1)) FROM asset_tags x JOIN tags t ON t.id = x.tag_id"
                    "  WHERE x.asset_id = a.id),"
                    " (SELECT group_concat(f.name, char(1)) FROM asset_folders y JOIN folders f ON f.id = y.folder_id"
                    "  WHERE y.asset_id = a.id),"
                    " a.path, a.hash FROM assets a"):
                out[name] = (bool(trashed), set((tags or "").split("\x01")) - {""},
                             set((folders or "").split("\x01")) - {""}, path or "", digest)
            return out
        finally:
            db.close()

    def ids(self):
        return {name: i for i, name in sqlite3.connect(f"file:{self.catalog()}?mode=ro", uri=True)
                .execute("SELECT id, name FROM assets").fetchall()}

    def disagreements(self):
        """Rows whose original or metadata file is missing, or whose metadata file
        does not carry the row's name."""
        bad = []
        for name, (_, _, _, path, digest) in self.rows().items():
            if path and not os.path.exists(f"{self.root}/{path}"):
                bad.append(f"{name}: original {path} missing")
            meta = f"{self.root}/{path}.corvane" if path else f"{self.root}/meta/{digest[:2]}/{digest}.corvane"
            try:
                text = open(meta, encoding="utf-8").read()
            except OSError:
                bad.append(f"{name}: no metadata file")
                continue
            if json.dumps(name, ensure_ascii=False) not in text:
                bad.append(f"{name}: metadata file names another")
        return bad

    def close(self):
        try:
            self.kill()
        except Exception:
            pass
        subprocess.run(["rm", "-rf", self.tmp, self.tmp + ".crashed"])


class EventLog:
    """The bridge's event stream, read on a thread of its own from before an
    operation starts until the process that sends it dies."""
    def __init__(self):
        self.events = []
        self._stream = bridge_harness.request_stream("/events")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        try:
            for line in self._stream:
                if line.startswith(b"data: "):
                    self.events.append(json.loads(line[6:]))
        except Exception:
            pass  # the connection ends with the process

    def wait_announced(self, worker, seconds=120):
        """Until the stream has carried an import's first progress event, or the
        operation has ended without one."""
        end = time.time() + seconds
        while worker.is_alive() and time.time() < end:
            if any(e["event"] == "import-progress" for e in self.events): return
            time.sleep(0.005)

    def until_end(self, seconds=30):
        """Every event the stream carried, once it has ended."""
        self._reader.join(seconds)
        if self._reader.is_alive(): raise RuntimeError("the event stream outlived the process")
        return list(self.events)


def progress(events, total):
    """The highest "done" of the "import-progress" events whose total is `total`."""
    return max((e["payload"]["done"] for e in events
                if e["event"] == "import-progress" and e["payload"].get("total") == total), default=0)


def alive(pid):
    """Whether `pid` runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f: return not f.read().rsplit(") ", 1)[1].startswith("Z")
    except (OSError, IndexError):
        return False


def call(name, args=None, timeout=120):
    status, text = request("POST", "/invoke/" + name, json.dumps(args or {}), timeout=timeout)
    return json.loads(text)


def must(name, args=None):
    got = call(name, args)
    if not got.get("ok"): raise RuntimeError(f"{name}: {got}")
    return got.get("value")


def imported(b, m, label, seeds):
    """Pictures made and imported before the clock starts (so acknowledged):
    their names in order, and the id of each name."""
    files = write_pictures(f"{b.tmp}/{label}", label[0], seeds)
    must("import_folder", {"folder": f"{b.tmp}/{label}"})
    names = [os.path.basename(p) for p in files]
    for n in names: m.item(n)
    return names, b.ids()


# --- the operations ------------------------------------------------------------
# Each has `prepare(backend, model)`, run and acknowledged before the clock
# starts, and `run(backend, model, stop)`, which may be cut short at any point by
# the kill and records in the model only what was answered.

class ImportFolder:
    name = "import_folder of 50 pictures"
    def prepare(self, b, m):
        self.folder = f"{b.tmp}/pictures"
        self.files = write_pictures(self.folder, "f", range(50))
    def run(self, b, m, stop):
        if call("import_folder", {"folder": self.folder}).get("ok"):
            for p in self.files: m.item(os.path.basename(p))
    def announced(self, events):
        # The batch reports its pictures as their metadata files are written,
        # in an order of its own.
        return [(progress(events, len(self.files)), [os.path.basename(p) for p in self.files], set())]


class ImportPaths:
    name = "import_paths of 20 files into a collection"
    def prepare(self, b, m):
        self.files = write_pictures(f"{b.tmp}/loose", "p", range(100, 120))
        self.folder = must("create_folder", {"name": "Loose", "parentId": None})
    def run(self, b, m, stop):
        if call("import_paths", {"paths": self.files, "folderId": self.folder}).get("ok"):
            for p in self.files: m.item(os.path.basename(p))["folders"].add("Loose")
    def announced(self, events):
        # One event per file done, the files imported side by side.
        return [(progress(events, len(self.files)), [os.path.basename(p) for p in self.files], {"Loose"})]


class Drop:
    name = "a drop into a collection"
    def prepare(self, b, m):
        self.folder = must("create_folder", {"name": "Dropped", "parentId": None})
    def run(self, b, m, stop):
        for i in range(6):
            if stop.is_set(): return
            token = f"fault{i}"
            if not call("drop_begin", {"token": token, "name": f"drop{i}.png"}).get("ok"): return
            data = png(200 + i)
            for at in range(0, len(data), 64):
                if not call("drop_append", {"token": token, "data": base64.b64encode(data[at:at + 64]).decode()}).get("ok"):
                    return
            if call("drop_commit", {"token": token, "name": f"Drop {i}.png", "folderId": self.folder}).get("ok"):
                m.item(f"Drop {i}.png")["folders"].add("Dropped")
    def announced(self, events):
        # Drops run one after another and each announces its one new item.
        n = sum(1 for e in events if e["event"] == "import-progress" and e["payload"] == {"done": 1, "total": 1})
        return [(n, [f"Drop {i}.png" for i in range(n)], {"Dropped"})]


class ImportEagle:
    name = "import_any of an Eagle library of 30 pictures in a collection"
    def prepare(self, b, m):
        self.lib = f"{b.tmp}/Moods.library"
        os.makedirs(f"{self.lib}/images")
        with open(f"{self.lib}/metadata.json", "w") as f: json.dump({"folders": [{"id": "M", "name": "Moods"}]}, f)
        self.names = []
        for i in range(30):
            item = f"{self.lib}/images/E{i}.info"
            write_pictures(item, "e", [700 + i])
            os.rename(f"{item}/e{700 + i:04}.png", f"{item}/e{i}.png")
            with open(f"{item}/metadata.json", "w") as f:
                json.dump({"name": f"e{i}", "ext": "png", "tags": ["warm"], "folders": ["M"]}, f)
            self.names.append(f"e{i}.png")
    def run(self, b, m, stop):
        if call("import_any", {"folder": self.lib}).get("ok"):
            for n in self.names:
                m.item(n)["tags"].add("warm")
                m.item(n)["folders"].add("Moods")
    def announced(self, events):
        return [(progress(events, len(self.names)), self.names, {"Moods"})]


class EmptyTrash:
    name = "empty_trash of 100"
    def prepare(self, b, m):
        names, ids = imported(b, m, "trash", range(300, 405))
        self.trashed = names[:100]
        for n in self.trashed:
            must("delete_asset", {"id": ids[n]})
            del m.items[n]
            m.trashed.add(n)
        for n in names[100:]:
            must("add_tag", {"assetId": ids[n], "name": "kept"})
            m.item(n)["tags"].add("kept")
    def run(self, b, m, stop):
        if call("empty_trash").get("ok"):
            m.gone.update(self.trashed)


class Rebuild:
    name = "vault_rebuild"
    def prepare(self, b, m):
        names, ids = imported(b, m, "rebuild", range(500, 530))
        refs = must("create_folder", {"name": "Refs", "parentId": None})
        for i, n in enumerate(names):
            if i % 3 == 0:
                must("add_tag", {"assetId": ids[n], "name": f"tag{i % 4}"})
                m.item(n)["tags"].add(f"tag{i % 4}")
            if i % 4 == 0:
                must("set_folder_membership", {"assetId": ids[n], "folderId": refs, "member": True})
                m.item(n)["folders"].add("Refs")
    def run(self, b, m, stop):
        b.may_relaunch = True
        # Answered by a relaunch, not a reply.
        try:
            call("vault_rebuild", timeout=60)
        except Exception:
            pass


class TagBurst:
    name = "a burst of 200 tag edits"
    def prepare(self, b, m):
        self.names, ids = imported(b, m, "tagged", range(600, 620))
        self.ids = [ids[n] for n in self.names]
    def run(self, b, m, stop):
        for i in range(200):
            if stop.is_set(): return
            k = i % len(self.ids)
            tag = f"burst{i // len(self.ids)}"
            if call("add_tag", {"assetId": self.ids[k], "name": tag}).get("ok"):
                m.item(self.names[k])["tags"].add(tag)


OPERATIONS = [ImportFolder, ImportPaths, ImportEagle, Drop, EmptyTrash, Rebuild, TagBurst]


def compare(model, rows, label):
    """The changes of `model` that `rows` lost, as sentences."""
    lost = []
    for name, want in model.items.items():
        got = rows.get(name)
        if got is None:
            lost.append(f"{label}: item {name} lost")
            continue
        for t in want["tags"] - got[1]: lost.append(f"{label}: tag {t} of {name} lost")
        for f in want["folders"] - got[2]: lost.append(f"{label}: collection {f} of {name} lost")
    for name in model.gone & rows.keys():
        lost.append(f"{label}: deleted item {name} came back")
    for name in model.trashed & rows.keys():
        if not rows[name][0]: lost.append(f"{label}: item {name} came out of the trash")
    for count, names, folders in model.announced:
        back = [n for n in names if n in rows and not rows[n][0] and folders <= rows[n][2]]
        if len(back) < count:
            lost.append(f"{label}: {count} item(s) announced, {len(back)} back"
                        f"{' in ' + ', '.join(sorted(folders)) if folders else ''}")
    return lost


def wait_agreement(b, seconds=60):
    """Catalog and files agree once the start-up pass has written every file."""
    end = time.time() + seconds
    while True:
        bad = b.disagreements()
        if not bad or time.time() > end: return bad
        time.sleep(0.2)


def run_case(exe, operation, delay, label="fault"):
    """One crash case: the operation killed `delay` seconds after it began (None:
    after it finished; "announced": as soon as it announced its first items).
    Answers the sentences of what was lost or disagreed."""
    b = Backend(exe, label)
    model = Model()
    problems = []
    try:
        b.start()
        b.create_vault()
        op = operation()
        op.prepare(b, model)
        stop = threading.Event()
        log = EventLog()
        worker = threading.Thread(target=lambda: _quiet(op.run, b, model, stop), daemon=True)
        worker.start()
        if delay is None:
            worker.join()
        elif delay == "announced":
            log.wait_announced(worker)
        else:
            worker.join(delay)
        stop.set()
        # What was acknowledged by now is the model; a reply still on its way is not.
        snapshot = Model()
        snapshot.items = {k: {"tags": set(v["tags"]), "folders": set(v["folders"])} for k, v in model.items.items()}
        snapshot.gone = set(model.gone)
        snapshot.trashed = set(model.trashed)
        b.kill()
        worker.join(30)
        events = log.until_end()
        if hasattr(op, "announced"):
            snapshot.announced = [a for a in op.announced(events) if a[0] > 0]
        b.keep_disk()

        b.start()
        problems += [f"plain restart: {d}" for d in wait_agreement(b)]
        problems += compare(snapshot, b.rows(), "plain restart")
        b.kill()

        # The same crash, then the catalog lost before any restart could mend it.
        b.back_to_crash()
        b.destroy_catalog()
        b.start()
        problems += compare(snapshot, b.rows(), "catalog destroyed")
    except (Exception, SystemExit) as e:  # a case that cannot run, or a start that never answers, fails
        problems.append(f"case could not run: {e!r}")
    finally:
        b.close()
    return problems


def _quiet(fn, *args):
    try:
        fn(*args)
    except Exception:
        pass  # the kill cuts replies short
