"""The launcher's set-up and thread handling in Python terms, driven by the
velkorn-server program: logging, settings of --set, the server object and its
threads, start and stop.  Found on sys.path beside the server modules."""
import collections, logging, logging.handlers, os, queue, re, stat, sys, threading, time, types, weakref

class SharedRotatingFileHandler(logging.handlers.RotatingFileHandler):
    """The size-rotated log that several server processes write: the size
    that counts is the file's at the path, not what this process wrote; one
    process at a time rotates (under a lock file beside the log), and the
    others notice the new file and write into it instead of into the
    renamed one.  Every line is written after a look at the path, so that
    look is one stat: the file this process holds is known from its
    opening."""

    # per-process: the log file this process writes
    _held = (None, None)    # (stream, (inode, device)) of the file this process writes

    def _at_path(self):
        try:
            return os.stat(self.baseFilename)
        except FileNotFoundError:
            return None

    def _current(self, at_path):
        # This process's stream, opened anew when the file at the path is no
        # longer the one it holds (another process rotated it).
        if self.stream is not None:
            stream, held = self._held
            if stream is not self.stream:
                own = os.fstat(self.stream.fileno())
                held = (own.st_ino, own.st_dev)
                self._held = (self.stream, held)
            if at_path is not None and (at_path.st_ino, at_path.st_dev) == held:
                return at_path.st_size
            self.stream.close()
            self.stream = None
        self.stream = self._open()
        own = os.fstat(self.stream.fileno())
        self._held = (self.stream, (own.st_ino, own.st_dev))
        return own.st_size

    def shouldRollover(self, record):
        at_path = self._at_path()
        if at_path is not None and not stat.S_ISREG(at_path.st_mode):
            return False
        size = self._current(at_path)
        if self.maxBytes <= 0:
            return False
        return size + len(("%s\n" % self.format(record)).encode("utf-8")) >= self.maxBytes

    def doRollover(self):
        import fcntl
        folder, name = os.path.split(self.baseFilename)
        with open(os.path.join(folder, "." + name + ".lock"), "a") as lock:
            fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
            # Rotated by another process while this one waited: write on.
            if self._current(self._at_path()) < self.maxBytes:
                return
            super().doRollover()

class _NewestFirst(collections.deque):
    """A condition's waiters, the newest at the front: notify wakes the
    thread that waited last."""
    def append(self, waiter):
        self.appendleft(waiter)


def newest_waiter_first(q):
    """Hands the next job of queue `q` to the worker that became idle last
    instead of the one idle longest. The jobs keep their order; only which
    idle worker takes one changes. Its thread and its database links are
    still warm: the longest idle one passes each request of a client to
    another worker and another database link, which costs the database
    about a fifth more CPU per request. Needs threading.Condition's waiter
    list; without it the queue stays as it is (the server's own queues,
    kvqServerCore.JobQueue, follow this rule by themselves)."""
    cond = getattr(q, "not_empty", None)
    waiters = getattr(cond, "_waiters", None)
    if isinstance(waiters, collections.deque) and not isinstance(waiters, _NewestFirst):
        with q.mutex:
            cond._waiters = _NewestFirst(waiters)


# The journal's priority of each level (syslog's numbers).
JOURNAL_PRIORITY = {logging.CRITICAL: 2, logging.ERROR: 3, logging.WARNING: 4, logging.INFO: 6, logging.DEBUG: 7}

class LineFormatter(logging.Formatter):
    """Formats a record once for all the handlers that share this
    formatter: the console and the log file write the same line, and the
    file's size check needs it before its write."""

    # per-process: the last line this process formatted
    _last = (lambda: None, None)    # (weak reference to the record, its line)

    def format(self, record):
        ref, line = self._last
        if ref() is record:
            return line
        line = super().format(record)
        self._last = (weakref.ref(record), line)
        return line


class JournalFormatter(LineFormatter):
    """A line for the service manager's journal: the level as its priority
    prefix, no time stamp (the journal has its own)."""

    def format(self, record):
        prio = JOURNAL_PRIORITY.get(record.levelno, 6 if record.levelno < logging.WARNING else 3)
        return "<%d>%s" % (prio, super().format(record))


def setup_logging(level, folder, log_max_bytes=50 * 1024 * 1024, log_backups=10, shared=False, tag="P0",
                  journal=False):
    """Every line names its process (`tag`: "P<n>"). With `journal` the
    console is the service manager's journal: lines without a time stamp,
    their level as its priority, and no log file beside it."""
    # The modules may set up logging when they are imported; the process's
    # own set-up comes after them and replaces it.
    import kvqServerCore
    shown_tag = str(tag)
    tag = shown_tag.replace("%", "%%")
    if journal:
        fmt = JournalFormatter(tag + " %(name)s %(message)s")
    else:
        fmt = LineFormatter("%(asctime)s %(levelname)-8s " + tag + " %(name)s %(message)s")
    root = logging.getLogger()
    for old in list(root.handlers):
        root.removeHandler(old)
    root.setLevel(getattr(logging, level.upper()))
    # The messages are German: never lose a line to a console without UTF-8.
    sys.stderr.reconfigure(encoding="utf-8", errors="backslashreplace")
    h = logging.StreamHandler(sys.stderr)
    h.setFormatter(fmt)
    root.addHandler(h)
    if folder:
        os.makedirs(folder, exist_ok=True)
    fh = None
    if folder and not journal:
        # Rotated by size: a client that provokes log lines cannot fill the disk.
        # Several processes write one log, and in each the server core's
        # line writer beside this handler: each one checks the file at the
        # path before a line.
        fh = SharedRotatingFileHandler(os.path.join(folder, "velkorn-server.log"), encoding="utf-8",
                                       maxBytes=log_max_bytes, backupCount=log_backups)
        fh.setFormatter(fmt)
        root.addHandler(fh)
    # The lines of the server's C++ code that reach just these handlers are
    # formatted and written by the core without logging, in the same form
    # and into the same files (kvqServerCore: logging/linesink.cpp).
    kvqServerCore.use_line_writer(h, fmt, shown_tag, journal, fh, fh.baseFilename if fh else None,
                                  log_max_bytes, log_backups)

def install_translation(log):
    try:
        import velkorn_translate
        velkorn_translate.kvqTranslate()
    except Exception as err:
        import builtins
        builtins.__dict__.setdefault("_", lambda text: text)
        log.warning("Keine Übersetzung geladen (%s), Texte bleiben unübersetzt", err)

def converter_hosts(values):
    """The queue of converter host entries (host, isolated flag), in order."""
    q = queue.Queue()
    for value in values:
        host, _, flag = value.partition(",")
        q.put((host, flag.strip().lower() == "isolated"))
    return q

# The databases of the profiles may start after the server (a machine that
# boots, a database restarted): their engines are tried again with a pause
# that doubles up to DB_WAIT_MAX seconds, until every profile has one.  The
# log names the missing profiles once at the first failure and once when the
# pause has reached its longest; SIGINT/SIGTERM end the wait (status 1).
DB_WAIT_FIRST, DB_WAIT_MAX = 1.0, 30.0

class _WaitLines(logging.Filter):
    """While the server waits for its databases, only the wait's own lines
    pass; the failed connection attempts' lines are dropped (the first
    one's reason is kept for the wait's first line)."""

    def __init__(self):
        super().__init__()
        self.reason = None

    def filter(self, record):
        if getattr(record, "vk_wait", False):
            return True
        if self.reason is None and record.levelno >= logging.ERROR:
            text = record.getMessage()
            if record.exc_info and record.exc_info[1] is not None:
                text = "%s (%s)" % (text, record.exc_info[1])
            self.reason = " ".join(text.split())[:300]
        return False


def wait_for_databases(con, log, speaks=True):
    """Waits until every profile has its database engine. `speaks`: this
    process logs the wait (with several processes the first one does, the
    others wait silently)."""
    import signal
    lines = _WaitLines()
    handlers = list(logging.getLogger().handlers)
    for h in handlers:
        h.addFilter(lines)

    def say(level, text, *args):
        if speaks:
            log.log(level, text, *args, extra={"vk_wait": True})

    try:
        pause, said_long = DB_WAIT_FIRST, False
        con.create_db_engine()
        while True:
            missing = [k for k, c in con.connections.items() if c.engine is None]
            if not missing:
                if pause > DB_WAIT_FIRST or said_long:
                    say(logging.INFO, "Datenbank erreichbar, der Server startet")
                return
            if pause == DB_WAIT_FIRST:
                say(logging.WARNING, "Datenbank nicht erreichbar (Profil %s), der Server wartet auf sie%s",
                    ", ".join(missing), ": %s" % lines.reason if lines.reason else "")
            elif pause >= DB_WAIT_MAX and not said_long:
                said_long = True
                say(logging.WARNING, "Datenbank weiterhin nicht erreichbar (Profil %s), neuer Versuch alle %s s",
                    ", ".join(missing), int(DB_WAIT_MAX))
            if signal.sigtimedwait([signal.SIGINT, signal.SIGTERM], pause) is not None:
                say(logging.INFO, "Signal erhalten, Warten auf die Datenbank beendet")
                raise SystemExit(1)
            pause = min(pause * 2, DB_WAIT_MAX)
            con.create_db_engine()
    finally:
        for h in handlers:
            h.removeFilter(lines)

# One installation per database: every launcher holds a named lock of the
# database server for each database of its profiles, on a link of its own,
# for its whole life (a second launcher on the same database would run the
# day's lifecycle twice and grant edit marks twice).  The link stays idle
# between short tests, so that the database sees at once when the holder
# ends, however it ends, and frees the lock; a refused launcher names the
# host that the database sees on the holder's link.
INSTALLATION_CHECK = 5.0  # seconds between two tests of the link
INSTALLATION_TAKE_WAIT = 5  # seconds a start waits for the lock

def installation_lock_name(prof):
    import hashlib
    name = "velkorn-installation:%s" % prof.db_name
    if len(name) > 64:
        name = "velkorn-installation:" + hashlib.sha1(str(prof.db_name).encode()).hexdigest()
    return name

# The lock alone ends with its holder's link, while the processes of that
# installation may still serve for a moment: so every server process of a
# launcher also holds a lock of its own (by its index) on a link of its own,
# and a launcher that has just taken the installation lock waits until no
# process of another installation holds one before its own processes start.
# A second launcher therefore never serves while processes of the first do.
MAX_PROCESSES = 32  # the launcher's bound of --processes (the store's kMaxProcesses)
SERVING_WAIT = 2  # seconds of one wait for a process of another installation

def serving_lock_name(prof, index):
    import hashlib
    name = "velkorn-serving:%d:%s" % (index, prof.db_name)
    if len(name) > 64:
        name = "velkorn-serving:%d:%s" % (index, hashlib.sha1(str(prof.db_name).encode()).hexdigest())
    return name

class InstallationRefused(Exception):
    pass

def _drop_link(links, name, c):
    """A lock's link that broke: forgotten, so that the next pass takes the
    lock again on a new one."""
    links.pop(name, None)
    try:
        c and c.close()
    except Exception:
        pass

class ServingLock:
    """A server process's lock of its index on each database (see
    SERVING_WAIT), on links of its own, for the process's life; a link that
    broke takes it again, and a process whose lock another installation's
    process holds ends."""

    def __init__(self, con, log, index):
        self.log, self.index = log, index
        self.inner = InstallationLock(con, log)
        # inventory: which installation serves a database
        self.links = {}

    def _take(self, name, prof, wait):
        lock = serving_lock_name(prof, self.index)
        c = prof.engine.connect()
        try:
            if c.execute("select get_lock(:n, :w)", {"n": lock, "w": wait}).fetchone()[0] != 1:
                raise InstallationRefused("Serverprozess %d: die Datenbank %s wird von einer anderen Installation "
                                          "bedient" % (self.index, prof.db_name))
        except BaseException:
            c.close()
            raise
        self.links[name] = c

    def take(self):
        for name, prof in self.inner.profiles:
            self._take(name, prof, INSTALLATION_TAKE_WAIT * 6)

    def keep(self, stop):
        while not stop.wait(INSTALLATION_CHECK):
            for name, prof in self.inner.profiles:
                c = self.links.get(name)
                try:
                    if c is None:
                        self._take(name, prof, 0)
                    else:
                        c.execute("select 1").fetchone()
                except InstallationRefused as err:
                    return str(err)
                except Exception:
                    _drop_link(self.links, name, c)
        return None

# per-process: the launcher's hold of the installation lock
class InstallationLock:
    """The named locks of one launcher; take() once at start, keep() for
    the launcher's life (it returns only when a lock was lost to another
    installation, with that text)."""

    def __init__(self, con, log):
        self.log = log
        self.links = {}
        seen = set()
        self.profiles = []
        for name, prof in con.connections.items():
            key = (str(prof.server), str(prof.port), str(prof.db_name))
            if key not in seen:
                seen.add(key)
                self.profiles.append((name, prof))

    @staticmethod
    def _holder(c, lock):
        import socket
        row = c.execute("select p.host from information_schema.processlist p where p.id = is_used_lock(:n)",
                        {"n": lock}).fetchone()
        if row is None or not row[0]:
            return "einem anderen Rechner"
        host = str(row[0]).rsplit(":", 1)[0] if str(row[0]).count(":") == 1 else str(row[0])
        try:
            named = socket.gethostbyaddr(host)[0]
        except (OSError, UnicodeError):
            named = host
        return named if named == host else "%s (%s)" % (named, host)

    def _take(self, name, prof):
        lock = installation_lock_name(prof)
        c = prof.engine.connect()
        try:
            # A holder that is ending (a launcher killed just now) frees it
            # within moments: that long is waited for.
            got = c.execute("select get_lock(:n, :w)", {"n": lock, "w": INSTALLATION_TAKE_WAIT}).fetchone()[0]
            if got != 1:
                raise InstallationRefused(
                    "Die Datenbank %s (Profil %s) wird schon von einer anderen Installation benutzt, "
                    "ihr Server läuft auf %s; ein zweiter Server auf derselben Datenbank wird nicht gestartet"
                    % (prof.db_name, name, self._holder(c, lock)))
        except BaseException:
            c.close()
            raise
        self.links[name] = (c, lock)

    def take(self):
        for name, prof in self.profiles:
            self._take(name, prof)
        self.log.info("Installationssperre der Datenbank gesetzt (%s)",
                      ", ".join(str(p.db_name) for _, p in self.profiles))

    def wait_for_servers(self):
        """Returns once no server process of another installation holds its
        serving lock on any of the databases (they end when their launcher
        finds its installation lock lost)."""
        told = False
        for name, prof in self.profiles:
            c, _ = self.links[name]
            for index in range(MAX_PROCESSES):
                lock = serving_lock_name(prof, index)
                while c.execute("select get_lock(:n, :w)", {"n": lock, "w": SERVING_WAIT}).fetchone()[0] != 1:
                    if not told:
                        told = True
                        self.log.warning("Serverprozesse einer anderen Installation auf der Datenbank %s laufen "
                                         "noch, der Server wartet auf ihr Ende", prof.db_name)
                c.execute("select release_lock(:n)", {"n": lock}).fetchone()

    def keep(self, stop=None):
        """Holds the locks: each link is tested now and then; a link that
        broke (the database restarted, which ended the lock with it) takes
        its lock again."""
        while stop is None or not stop.wait(INSTALLATION_CHECK):
            if stop is None:
                time.sleep(INSTALLATION_CHECK)
            for name, prof in self.profiles:
                c, lock = self.links.get(name, (None, None))
                try:
                    if c is None:
                        self._take(name, prof)
                        self.log.warning("Installationssperre der Datenbank %s wieder gesetzt", prof.db_name)
                    else:
                        c.execute("select 1").fetchone()
                except InstallationRefused as err:
                    return str(err)
                except Exception:
                    _drop_link(self.links, name, c)
        return None

def hold_installation(profiles, log_level, log_folder, ready_fd, journal=False):
    """The launcher's lock holder: a process of its own beside the server
    processes.  Takes the installation lock (waiting for the database as
    the server does), tells the launcher through `ready_fd`, and holds it.
    Exit status 3: refused (another installation holds it), 4: lost to
    another installation later."""
    import velkorn_proc
    # Its lines are the launcher's ("L"), in the form the launcher writes.
    setup_logging(log_level, log_folder, shared=True, tag="L", journal=journal)
    log = logging.getLogger("Main")
    install_translation(log)
    con = velkorn_proc.VelkornConnections(*profiles)
    wait_for_databases(con, log)
    lock = InstallationLock(con, log)
    try:
        lock.take()
    except InstallationRefused as err:
        log.critical("%s", err)
        return 3
    if ready_fd >= 0:
        # At the launcher's start (not when the holder is started again
        # beside the launcher's own processes, which hold theirs).
        lock.wait_for_servers()
        os.write(ready_fd, b"L")
        os.close(ready_fd)
    lost = lock.keep()
    log.critical("Installationssperre verloren: %s", lost)
    return 4

# Leftovers of a server that ended in the middle of a transfer: hidden
# upload files (".upload-*", the temporary names of received files before
# their rename) in the temp folder and the profiles' spool folders, and the
# job, keyword and document files of unfinished spool hand-overs in the temp
# folder.  Only files older than twice the upload idle time-out go (another
# server sharing a folder may be receiving right now); each is logged.
SPOOL_TEMP = re.compile(r"^\.upload-|\.(job|slw)\Z|\d{20}")

def startup_cleanup(con, tempdir, log):
    import kvqServerCore as core
    age = 2 * float(core.VelkornWorkerThread.upload_idle_timeout)
    limit = time.time() - age
    expand = lambda p: re.sub(r"%([^%]+)%", lambda m: os.environ.get(m.group(1), m.group(0)), p)
    folders = [(tempdir, SPOOL_TEMP)]
    for prof in con.connections.values():
        # the spool folders: hidden upload files, and the hidden temporaries
        # (".<name>.<random>.tmp") of command files written whole (.kom)
        for name in ("clientspooler", "uncclientspooler"):
            spool = getattr(prof, name, None)
            if spool:
                folders.append((expand(str(spool)).replace("\\", "/"), re.compile(r"^\.upload-|^\..+\.tmp\Z")))
    for folder, pattern in folders:
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for e in entries:
            try:
                if pattern.search(e.name) and e.is_file(follow_symlinks=False) and \
                        e.stat(follow_symlinks=False).st_mtime < limit:
                    os.remove(e.path)
                    log.warning("Unvollständige Übertragung entfernt: %s", e.path)
            except OSError as err:
                log.error("Unvollständige Übertragung %s nicht entfernt: %s", e.path, err)

# The transfer journal of the workers (<home>/.transfers, one symbolic link
# per file a request had written but not yet stored for good; see the
# server core's upload.h): after a crash, its temporary files go (with the
# hidden forms their writers make beside them), a placed
# file of a created document goes when no row of that document exists, and
# the spool files of a hand-over go unless its job file is there (it comes
# last).  Each removal is logged; a file whose row cannot be looked up stays
# with its link for the next start.
def journal_cleanup(con, home, log, ended_only=False):
    """`ended_only`: only the entries of processes that have ended (a server
    process started again cleans up after the one it replaces while the
    others go on with their own transfers)."""
    folder = os.path.join(home, ".transfers")
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return

    def remove(path):
        try:
            if os.path.isfile(path) and not os.path.islink(path):
                os.remove(path)
                log.warning("Unvollständige Übertragung entfernt: %s", path)
            return True
        except OSError as err:
            log.error("Unvollständige Übertragung %s nicht entfernt: %s", path, err)
            return False

    expand = lambda p: os.path.normpath(
        re.sub(r"%([^%]+)%", lambda m: os.environ.get(m.group(1), m.group(0)), p).replace("\\", "/"))

    def row_keeps(profile, gdocid, target, any_row):
        # any_row: a new document's file stays with its row; otherwise the
        # row must name the file.
        prof = con[profile]
        with prof.engine.connect() as c:
            table = "`%s`" % prof.sys_doc.name.replace("`", "``")
            row = c.execute("select docloc, oriloc, extloc, srcloc from %s where gdocid = :g" % table,
                            {"g": gdocid}).fetchone()
        if row is None:
            return False
        return any_row or any(v and expand(str(v)) == os.path.normpath(target) for v in row)

    def running(pid):
        try:
            os.kill(int(pid), 0)
            return True
        except (ValueError, ProcessLookupError):
            return False
        except PermissionError:
            return True

    groups = {}
    for e in entries:
        parts = e.name.split("-")
        if ended_only and (len(parts) < 2 or running(parts[1])):
            continue
        try:
            target = os.readlink(e.path)
        except OSError:
            target = None
        done = True
        if target is None:
            pass
        elif parts[0] == "s" and len(parts) == 4:
            groups.setdefault(parts[3], []).append((e.path, target))
            continue
        elif parts[0] == "k" and len(parts) == 5:
            try:
                done = finish_checkin(con, bytes.fromhex(parts[4]).decode("utf-8"), int(parts[3]), target, log)
            except Exception as err:
                log.error("Einchecken %s nicht geprüft: %s", target, err)
                continue
        elif parts[0] in ("p", "v") and len(parts) == 5:
            try:
                keep = row_keeps(bytes.fromhex(parts[4]).decode("utf-8"), int(parts[3]), target, parts[0] == "p")
            except Exception as err:
                log.error("Übertragung %s nicht geprüft: %s", target, err)
                continue
            done = keep or remove(target)
        else:
            # also the hidden forms its writer makes beside it (".<name>.<random>.tmp")
            folder_of, name = os.path.split(target)
            try:
                hidden = [os.path.join(folder_of, n) for n in os.listdir(folder_of)
                          if n.startswith("." + name + ".") and n.endswith(".tmp")]
            except OSError:
                hidden = []
            done = all([remove(p) for p in hidden + [target]])
        if done:
            os.remove(e.path)
    for links in groups.values():
        whole = any(t.endswith(".job") and os.path.isfile(t) for _, t in links)
        for link, target in links:
            if whole or remove(target):
                os.remove(link)

# Check-out copies (<velkorn-archiv>/checkout/<gdocid>) of documents that
# are no longer checked out in any profile: a check-in that ended between
# its commit and the copy's removal.  Each removal is logged; a copy whose
# document cannot be looked up stays.
def checkout_cleanup(con, home, log):
    import shutil
    folder = os.path.join(os.environ.get("velkorn-archiv") or home, "checkout")
    try:
        entries = [e for e in os.scandir(folder) if e.is_dir(follow_symlinks=False) and e.name.isdigit()]
    except OSError:
        return
    if not entries:
        return
    held = set()
    try:
        for prof in con.connections.values():
            if str(prof.version) not in ("36", "4", "4.0"):
                return  # the check-out of the old schemas is not read here
            with prof.engine.connect() as c:
                table = "`%s`" % prof.sys_doc.name.replace("`", "``")
                for (gdocid,) in c.execute("select gdocid from %s where checkout is not null and checkout > 0"
                                           % table).fetchall():
                    held.add(str(gdocid))
    except Exception as err:
        log.error("Ausgecheckte Kopien nicht geprüft: %s", err)
        return
    for e in entries:
        if e.name in held:
            continue
        try:
            shutil.rmtree(e.path)
            log.warning("Ausgecheckte Kopie eines eingecheckten Dokuments entfernt: %s", e.path)
        except OSError as err:
            log.error("Ausgecheckte Kopie %s nicht entfernt: %s", e.path, err)

# A check-in that ended between putting the check-out copy back over the
# original and its commit: when the original holds the copy's bytes, the
# check-in is completed (the check-out released, the copy removed); when it
# does not, the copy did not go back and the check-out stays as it is.
def finish_checkin(con, profile, gdocid, copy, log):
    import shutil
    prof = con[profile]
    expand = lambda p: os.path.normpath(
        re.sub(r"%([^%]+)%", lambda m: os.environ.get(m.group(1), m.group(0)), p).replace("\\", "/"))
    with prof.engine.connect() as c:
        table = "`%s`" % prof.sys_doc.name.replace("`", "``")
        row = c.execute("select oriloc, checkout from %s where gdocid = :g" % table, {"g": gdocid}).fetchone()
        if row is None or not row[1] or not os.path.isfile(copy):
            return True
        try:
            with open(copy, "rb") as a, open(expand(str(row[0])), "rb") as b:
                same = a.read() == b.read()
        except OSError:
            same = False
        if not same:
            return True
        c.execute("update %s set checkout = null where gdocid = :g and checkout = :u" % table,
                  {"g": gdocid, "u": row[1]})
        c.commit()
    shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
    log.warning("Unterbrochenes Einchecken abgeschlossen: Dokument %s", gdocid)
    return True

# A server of several processes: the locks that guard database changes and
# files of the storage hold across the processes (the file cache and the
# classifier stay each process's own).  The bounds per address and per user
# count over all processes in their store, so that each holds as set, never
# a share of it.
SHARED_LOCKS = ("in_progresslock", "auditprooflock", "annolock", "gridfieldlock", "refreshlock",
                "altertablelock")

def join_processes(opts):
    import kvqServerCore as core
    core.join_shared_store(opts["store_fd"], opts["process_index"])
    workers = core.VelkornWorkerThread
    for name in SHARED_LOCKS:
        setattr(workers, name, core.SharedLock(name))
    workers.edit_mark_times = core.SharedTable("marks")
    workers.doctaglocks = tuple(core.SharedLock("doctag%d" % i) for i in range(16))

# The outcome table: the last row a writing request's transaction writes
# (one per worker thread, replaced by its next transaction), read after a
# commit whose answer was lost to tell applied from not applied (the
# server core's worker/atomic.h).  Made here when missing; rows of ended
# processes go at the installation's start.
OUTCOME_TABLE = ("create table if not exists sys_txoutcome (slot varchar(64) not null primary key, "
                 "txid bigint not null, at datetime not null) engine=InnoDB")

def outcome_table(con, log, first):
    for name, prof in con.connections.items():
        try:
            with prof.engine.connect() as c:
                c.execute(OUTCOME_TABLE)
                if first:
                    c.execute("delete from sys_txoutcome where at < now() - interval 1 hour")
            prof.txoutcome = True
        except Exception as err:
            log.warning("Tabelle sys_txoutcome des Profils %s nicht verfügbar (%s): der Ausgang eines "
                        "Commits ohne Antwort bleibt unbekannt", name, err)

def fields_without_column(con, log):
    """An index field's definition whose column is missing (a save of an
    earlier version ended between the two) would be listed to users while
    every save of it fails: once per installation start it is marked
    deleted, as a save whose column could not be made marks it, and logged.
    (A save writes the column first, so none is left behind now.)"""
    for name, prof in con.connections.items():
        if getattr(prof, "version", None) != 36 or getattr(prof, "engine", None) is None:
            continue
        try:
            with prof.engine.connect() as c:
                rows = c.execute(
                    "select f.addfieldid, f.fieldname from sys_addfields f"
                    " where coalesce(f.flags + 0, 0) & 2 = 0 and not exists"
                    " (select 1 from information_schema.columns k where k.table_schema = database()"
                    " and k.table_name = concat('sys_docidx_', f.indextableid)"
                    " and k.column_name = f.fieldname)").fetchall()
                for fid, fieldname in rows:
                    c.execute("update sys_addfields set flags = coalesce(flags + 0, 0) | 2"
                              " where addfieldid = :i", {"i": fid})
                    log.error("Zusatzfeld %s (%s) des Profils %s hat keine Spalte; als gelöscht markiert",
                              fid, ascii(str(fieldname))[1:-1], name)
                c.commit()
        except Exception as err:
            log.warning("Zusatzfelder des Profils %s nicht geprüft (%s)", name, err)

def search_fields(con, log):
    """The search procedures of every index field (sp_search_fields writes
    those that are missing or out of date), once per installation start
    before the other processes run; the administration keeps them current
    afterwards. Without them the search builds its statements as text, with
    the same answers."""
    for name, prof in con.connections.items():
        if getattr(prof, "version", None) != 36 or getattr(prof, "engine", None) is None:
            continue
        try:
            with prof.engine.connect() as c:
                c.execute("CALL sp_search_fields()")
                # the fields it left out (the others have their procedures)
                skipped = c.execute("SELECT @sp_search_fields_skipped").fetchone()[0]
            if skipped is not None:
                shown = "".join(ch if ch.isprintable() else ch.encode("unicode_escape").decode("ascii")
                                for ch in skipped[:2000])
                log.warning("Keine Suchprozedur für die Zusatzfelder %s des Profils %s", shown, name)
        except Exception as err:
            log.warning("Suchprozeduren der Zusatzfelder des Profils %s nicht erneuert (%s)", name, err)

def listen_inherited(fd):
    """The launcher's socket is bound without listening: clients are
    refused at once until a server process can serve (its databases are
    reachable).  Listening again on a listening socket changes nothing."""
    import socket
    try:
        with open("/proc/sys/net/core/somaxconn") as f:
            backlog = int(f.read().strip() or 0)
    except (OSError, ValueError):
        backlog = 0
    s = socket.socket(fileno=os.dup(fd))
    try:
        s.listen(backlog if backlog > 0 else socket.SOMAXCONN)
    finally:
        s.close()

def build(opts, log):
    import collections
    import kvqServerCore as core
    import velkorn_proc
    multi = opts["store_fd"] >= 0
    first = opts["process_index"] == 0
    if multi:
        join_processes(opts)
    con = velkorn_proc.VelkornConnections(*opts["profiles"])
    wait_for_databases(con, log, speaks=first)
    if not first:
        # Start-up notes that are the same in every process come from the first.
        core.VelkornWorkerThread.annotext_missing_noted = True
    # A launcher of one process holds the installation lock itself (with
    # several, a process of the launcher's own holds it).
    installation = None

    def hold(lock, thread_name, lost_line):
        # A refused lock ends the start; one lost later stops the server.
        try:
            lock.take()
        except InstallationRefused as err:
            log.critical("%s", err)
            raise SystemExit(3)

        def keep():
            log.critical(lost_line, lock.keep(threading.Event()))
            import signal
            os.kill(os.getpid(), signal.SIGTERM)
        threading.Thread(target=keep, name=thread_name, daemon=True).start()
    if opts.get("installation_lock", True):
        if multi:
            hold(ServingLock(con, log, opts["process_index"]), "Bedienungssperre", "%s; Server wird beendet")
        else:
            installation = InstallationLock(con, log)
            hold(installation, "Installationssperre", "Installationssperre verloren: %s; Server wird beendet")
    # The installation's script settings (scripts.ini: version control in
    # [svn] svnpath, among others), read into every profile; an installation
    # without the file has none of them.
    ini = os.path.join(os.environ.get("velkorn-archiv") or opts["home"], "scripts.ini")
    if not con.read_ini() and os.path.exists(ini):
        log.warning("scripts.ini nicht lesbar (%s), seine Einstellungen gelten nicht", ini)
    keys = list(con.connections)
    host = opts["host"]
    own = opts["settings"]
    folders = {}
    for name, sub in (("tempdir", "temp"), ("httppreviewdir", "preview")):
        folders[name] = own[name] or os.path.join(opts["home"], sub)
        os.makedirs(folders[name], exist_ok=True)
    outcome_table(con, log, first and not opts["restarted"])
    # Leftovers of broken transfers go once per installation start (the
    # processes start only after it); a process started again clears the
    # journal entries of ended processes alone, the others may be in the
    # middle of their own transfers.
    if first and not opts["restarted"]:
        startup_cleanup(con, folders["tempdir"], log)
        journal_cleanup(con, opts["home"], log)
        checkout_cleanup(con, opts["home"], log)
        fields_without_column(con, log)
        search_fields(con, log)
    elif opts["restarted"]:
        # the transfers of the process this one replaces
        journal_cleanup(con, opts["home"], log, ended_only=True)
    # The workers' own rendering engine reads renderer.cfg of the program
    # folder; a first start writes the defaults there (whole: another
    # process may read it at once).
    cfg = os.path.join(opts["home"], "renderer.cfg")
    if not opts["remote_renderer"] and not os.path.exists(cfg):
        part = "%s.%d" % (cfg, os.getpid())
        with open(part, "w") as f:
            f.write("[renderer]\ntempdir=%s\npdf_dpi=150\njpeg_quality=85\n" % folders["tempdir"])
        os.replace(part, cfg)
        log.info("Voreinstellungen des Renderers geschrieben: %s", cfg)
    srv = types.SimpleNamespace(
        con=con,
        mypath=opts["home"],
        kvqpath=os.environ.get("velkorn-archiv", opts["home"]),
        server=host,
        use_servername=host not in ("", "0.0.0.0"),
        nossl=False,
        develop=opts["develop"],
        useremoterenderer=bool(opts["remote_renderer"]),
        converterhosts=converter_hosts(opts["converter_hosts"]),
        gridfunc=None,
        logpath=opts["log_folder"] or None,
        authuser={k: {} for k in keys},
        active_user={k: {} for k in keys},
        userrights={k: {} for k in keys},
        user={k: {} for k in keys},
        in_progress={k: core.SharedTable("edit", k) if multi else {} for k in keys},
        cache={},
        cached=collections.deque(),
        split_size=own["split_size"],
        cache_size=own["cache_size"],
        cache_maxlen=own["cache_maxlen"],
        tempdir=folders["tempdir"],
        httppreviewdir=folders["httppreviewdir"],
        file_folders=own["file_folders"] or "",
        queue_counts={k: {} for k in keys},
        requestqueue=core.VelkornWorkerThread.queue,
        # Every job a worker took goes here once (one C call to put; this
        # process's main loop drains it).
        resultqueue=queue.SimpleQueue(),
        keep_resubs=opts["keep_resubs"],
        ldap_sizelimit=own["ldap_sizelimit"],
        ldapdebug=bool(own["ldapdebug"]),
        installation=installation,
    )
    if opts["calc_expiry_from"]:
        core.VelkornWorkerThread.calc_expiry_addresses = [
            a.strip() for a in opts["calc_expiry_from"].split(",") if a.strip()]
    threads = []
    login = core.VelkornLoginThread(srv)
    srv.kvqLogin = login
    threads.append(login)
    for _ in range(opts["workers"]):
        threads.append(core.VelkornWorkerThread(srv))
    # Uploads and downloads run on workers of their own, so that slow
    # transfers never hold the workers that answer short requests.
    transfers = int(core.VelkornWorkerThread.transfer_workers or 0)
    srv.transferqueue = core.JobQueue() if transfers > 0 else None
    for i in range(transfers):
        t = core.VelkornWorkerThread(srv)
        t.queue = srv.transferqueue
        t.name = "Transfer-%d" % (i + 1)
        threads.append(t)
    # The queue check and the lifecycle work run once per installation: in
    # the first process.
    if first:
        threads.append(core.VelkornQueueCheck(srv))
        threads.append(core.VelkornDLMCheck(srv))
    connector = core.VelkornSocketConnector(srv, opts["port"])
    if opts["listen_fd"] >= 0:
        connector.listen_fd = opts["listen_fd"]
        listen_inherited(opts["listen_fd"])
    threads.append(connector)
    return srv, threads, connector

# Settings of --set, checked and typed by the settings table of the server
# core (kvqServerCore.settings(), made from vk/settings.h): the launcher's
# own and the server object's values come back as a dict, every other one
# becomes the class attribute of the class that owns it.
def setting_owners():
    import kvqServerCore as core
    import velkorn_proc
    return {c.__name__: c for c in (core.VelkornSocketConnector, core.VelkornLoginThread,
                                    core.VelkornWorkerThread, core.VelkornDLMCheck, core.VelkornQueueCheck,
                                    velkorn_proc.VelkornCon)}

def apply_settings(pairs):
    """`pairs` are NAME=VALUE texts; a bad one raises ValueError with its
    one-line reason ("setting first_byte_timeout: not a number: abc")."""
    import kvqServerCore as core
    rows = {r["name"]: r for r in core.settings()}
    own = {name: r["value"] for name, r in rows.items() if not r["owner_class"]}
    owners = setting_owners()
    for pair in pairs:
        name, _, text = pair.partition("=")
        value = core.setting_value(name, text)
        cls = rows[name]["owner_class"]
        if cls:
            setattr(owners[cls], name, value)
        else:
            own[name] = value
    return own

def start(threads):
    for t in threads:
        t.start()

def wait_bound(connector):
    # The connector binds its listening socket first thing; it has logged
    # the reason when that failed.
    while connector.starting and connector.is_alive():
        time.sleep(0.02)
    return bool(connector.running)

def drain(srv):
    # Finished jobs hold their client sockets: let them go.
    while True:
        try:
            srv.resultqueue.get_nowait()
        except queue.Empty:
            return

def drop_queued(srv):
    # Work that no thread has taken yet is not begun any more.
    for q in (srv.requestqueue, srv.kvqLogin.queue, srv.transferqueue):
        if q is None:
            continue
        while True:
            try:
                q.get_nowait()
            except queue.Empty:
                break

def begin_stop(srv, threads, connector, log, supervised=False):
    # A supervised process's stop is the launcher's event, which it sums up
    # once: the process's threads say only what went wrong while they end.
    if supervised:
        root = logging.getLogger()
        root.setLevel(max(root.level, logging.WARNING))
    else:
        log.info("Server wird beendet")
    for t in threads:
        if hasattr(t, "shutdown"):
            t.shutdown()
    drop_queued(srv)

def stopping(srv, threads, connector):
    """True while a thread still runs; closes the listening socket once the
    connector has ended."""
    if not connector.is_alive() and connector.server is not None:
        connector.server.close()
        drop_queued(srv)
    return any(t.is_alive() for t in threads)

def finish_stop(srv, threads, log, supervised=False):
    drain(srv)
    alive = [t.name for t in threads if t.is_alive()]
    if alive:
        log.critical("Threads laufen noch, Server wird trotzdem beendet: %s", ", ".join(alive))
    elif not supervised:
        log.info("Server beendet")
    for h in logging.getLogger().handlers:
        h.flush()
    return not alive

# --check: what a start reads, tested without starting. Each problem is one
# line naming the file, folder or profile and what is wrong with it.
def _expand(path):
    path = re.sub(r"%([^%]+)%", lambda m: os.environ.get(m.group(1), m.group(0)), str(path))
    return os.path.expandvars(path).replace("\\", "/")


def _private_file(label, path, problems, required=False):
    """A file that only the service account may read (mode 0600 or less)."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        if required:
            problems.append("%s %s is missing" % (label, path))
        return False
    except OSError as err:
        problems.append("%s %s cannot be read: %s" % (label, path, err.strerror))
        return False
    if st.st_mode & 0o077:
        problems.append("%s %s may be read by others (mode %04o; it must be 0600)"
                        % (label, path, st.st_mode & 0o7777))
    if not os.access(path, os.R_OK):
        problems.append("%s %s cannot be read by this account" % (label, path))
        return False
    return True


def _folder(label, path, problems, create=False):
    """A folder the server writes into: it exists (or, with `create`, its
    parent lets the server make it) and this account may write into it."""
    if not path:
        return
    path = _expand(path)
    if os.path.isdir(path):
        if not os.access(path, os.W_OK | os.X_OK):
            problems.append("%s %s is not writable by this account" % (label, path))
    elif os.path.exists(path):
        problems.append("%s %s is not a folder" % (label, path))
    elif create and os.access(os.path.dirname(path.rstrip("/")) or ".", os.W_OK | os.X_OK):
        return
    else:
        problems.append("%s %s does not exist" % (label, path))


def check(opts):
    import ssl
    import velkorn_proc
    # What the modules log while they read (a profile that does not parse,
    # a key file) comes in the form of the problems: one line each, in
    # UTF-8 whatever the console's locale.
    sys.stderr.reconfigure(encoding="utf-8", errors="backslashreplace")
    # (in place of the console handler the modules set up at their import)
    root = logging.getLogger()
    for old in list(root.handlers):
        root.removeHandler(old)
    h = logging.StreamHandler(sys.stderr)
    h.setFormatter(logging.Formatter("velkorn-server: %(message)s"))
    h.setLevel(logging.WARNING)
    root.addHandler(h)
    problems = []
    home, own = opts["home"], opts["settings"]
    installation = os.environ.get("velkorn-archiv") or home
    _folder("program folder (--home)", home, problems)
    _folder("log folder", opts["log_folder"], problems, create=True)
    _folder("temp folder (tempdir)", own["tempdir"] or os.path.join(home, "temp"), problems, create=True)
    _folder("preview folder (httppreviewdir)", own["httppreviewdir"] or os.path.join(home, "preview"), problems,
            create=True)
    # The server's certificate and key: both or none (plain TCP).
    crt, key = (os.path.join(home, "certs", "kvqServer36" + e) for e in (".crt", ".key"))
    if not os.path.exists(crt) and not os.path.exists(key):
        problems.append("no certificate %s and key %s: the server would speak plain TCP" % (crt, key))
    elif not os.access(crt, os.R_OK):
        problems.append("certificate %s is missing or cannot be read by this account" % crt)
    elif _private_file("key file", key, problems, True):
        try:
            ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER).load_cert_chain(crt, key)
        except (ssl.SSLError, OSError) as err:
            problems.append("certificate %s and key %s do not load: %s" % (crt, key, err))
    for env, default, label in (("VELKORN_GLOBALKEY_FILE", "globalkey", "key file"),
                                ("VELKORN_DPAPI_KEY_FILE", "dpapi.key", "key file")):
        # (a globalkey that holds no key fails the modules' import already)
        _private_file(label, os.environ.get(env) or os.path.join(installation, "etc", default), problems)
    # The profiles: each parses, names folders that exist, and reaches its database.
    try:
        con = velkorn_proc.VelkornConnections(*opts["profiles"])
    except Exception as err:  # the profile reader's own error names the file
        problems.append("profile does not parse: %s" % str(err).splitlines()[0])
        return problems
    quiet = _WaitLines()
    handlers = list(logging.getLogger().handlers)
    for h in handlers:
        h.addFilter(quiet)
    try:
        con.create_db_engine()
    finally:
        for h in handlers:
            h.removeFilter(quiet)
    for name, prof in con.connections.items():
        for attr in ("queue", "clientspooler", "uncclientspooler", "templates", "expired_dir"):
            _folder("profile %s: %s" % (name, attr), getattr(prof, attr, None), problems)
        for root in getattr(prof, "storages", None) or []:
            _folder("profile %s: storage" % name, root, problems)
        if prof.engine is None:
            problems.append("profile %s: database %s on %s:%s not reachable%s"
                            % (name, prof.db_name, prof.server, prof.port,
                               ": %s" % quiet.reason if quiet.reason else ""))
            continue
        try:
            with prof.engine.connect() as c:
                c.execute("select count(*) from `%s`" % prof.sys_user.name.replace("`", "``")).fetchone()
        except Exception as err:
            problems.append("profile %s: database %s has no usable schema: %s"
                            % (name, prof.db_name, str(err).splitlines()[0][:300]))
    return problems
