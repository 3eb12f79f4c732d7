import json
import logging
import subprocess

import pytest

import velkorn_baseobj as vb
import velkorn_core
import velkorn_errors
import velkorn_history

from conftest import run_python


def test_takes_over_the_public_names_of_history_and_errors():
    for module in (velkorn_history, velkorn_errors):
        for name, value in vars(module).items():
            if name.startswith("_"):
                continue
            if module is velkorn_history and hasattr(velkorn_errors, name):
                continue
            assert getattr(vb, name) is value, name
    assert vb.HISTORY_MAP is velkorn_history.HISTORY_MAP
    assert vb.FindConError is velkorn_errors.FindConError and vb.EC_OK == 0
    assert vb.velkorn_base is velkorn_core
    assert vb.dpapi.__name__ == "dpapi"


def test_classes_and_class_settings():
    assert vb.__version__ == "v3.6.2" and vb.VelkornINIObject.version == "v3.6.2"
    assert vb.VelkornINIObject.__doc__ == "Hilfsklasse um eine dynamische INI-Klasse aufzubauen"
    for cls in (vb.VelkornBaseObject, vb.VelkornBaseCon, vb.VelkornBaseConnections,
                vb.VelkornINIObject):
        assert cls.__bases__ == (object,) and cls.__module__ == "velkorn_baseobj"
    Con = vb.VelkornBaseCon
    assert Con.count == 0
    assert Con.log is logging.getLogger("Main.VelkornBaseCon") and Con.log.level == logging.WARNING
    assert Con.__doc__.startswith("\n    Velkorn Configurations-Subklasse.\n")
    assert Con.__doc__.endswith("\n    @version:\n    ")
    assert vb.VelkornBaseConnections.conclass is Con
    assert vb.VelkornBaseConnections.__doc__ is None


FOLDERS = """
import json, os, velkorn_baseobj as vb, velkorn_con as vc
print(json.dumps([vb.VelkornBaseCon.mypath, vb.VelkornBaseCon.kvqpath,
                  vc.VelkornCon.mypath, vc.VelkornCon.kvqpath]))
"""


@pytest.mark.parametrize("folder, strip", [("kvqServer36", True), ("kvqserver36", False),
                                           ("bin", False)])
def test_program_folder(tmp_path, folder, strip):
    cwd = tmp_path / folder
    cwd.mkdir()
    out = json.loads(run_python(FOLDERS, cwd=cwd, env={"velkorn-archiv": None}))
    base = str(tmp_path) if strip else str(cwd)
    assert out == [base, base, str(cwd), str(cwd)]


def test_installation_folder_is_taken_unchanged(tmp_path):
    out = json.loads(run_python(FOLDERS, cwd=tmp_path,
                                env={"velkorn-archiv": "/gibt/es/nicht/"}))
    assert out == [str(tmp_path), "/gibt/es/nicht/", str(tmp_path), "/gibt/es/nicht/"]


KEYS = """
import velkorn_baseobj as vb, velkorn_core
con, gpl = vb.VelkornBaseCon(), vb.VelkornBaseCon(gpl=True)
print(vb.velkorn_base.__name__, con.velencrypt("A"), gpl.velencrypt("A"),
      velkorn_core.GLOBALKEY[:2])
"""


@pytest.mark.parametrize("source, expected_module, key", [
    ("GLOBALKEY = 'a1b2c3'\n", "velkorn_enterprise", "a1"),
    ("raise RuntimeError('kaputt')\n", "velkorn_core", None),
    ("import does_not_exist\n", "velkorn_core", None),
])
def test_optional_key_module(tmp_path, source, expected_module, key):
    (tmp_path / "velkorn_enterprise.py").write_text(source)
    name, scrambled, gpl_scrambled, core = run_python(
        KEYS, cwd=tmp_path, extra_path=[str(tmp_path)]).split()
    assert name == expected_module
    key = key or core
    assert scrambled == "%02X" % (0x41 ^ int(key, 16))
    assert gpl_scrambled == "%02X" % (0x41 ^ int(core, 16))  # own key: the installation's


def test_installation_key_file_is_the_scrambling_key(tmp_path):
    (tmp_path / "etc").mkdir()
    (tmp_path / "etc" / "globalkey").write_text("00" * 15 + "\n")
    out = run_python(KEYS, cwd=tmp_path, env={"velkorn-archiv": str(tmp_path),
                                             "VELKORN_GLOBALKEY_FILE": None})
    assert out.split() == ["velkorn_core", "41", "41", "00"]


def _have_locale(name):
    out = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.lower()
    return name.lower().replace("utf-8", "utf8") in out.split()


@pytest.mark.skipif(not _have_locale("de_DE.utf8"), reason="locale de_DE.UTF-8 not installed")
def test_import_sets_the_process_locale():
    out = run_python("""
        import locale
        before = locale.setlocale(locale.LC_NUMERIC)
        import velkorn_baseobj
        con = velkorn_baseobj.VelkornBaseCon()
        print(before, locale.setlocale(locale.LC_NUMERIC), locale.setlocale(locale.LC_TIME),
              con.localeconv["decimal_point"], "/".join(map(str, con.locale)))
    """, env={"LC_ALL": None, "LANG": "de_DE.UTF-8", "LC_NUMERIC": None, "LC_TIME": None})
    assert out.split() == ["C", "de_DE.UTF-8", "de_DE.UTF-8", ",", "de_DE/UTF-8"]


def test_unknown_locale_fails_the_import():
    code = "import velkorn_baseobj"
    import os
    import sys
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LC_ALL="xx_XX.UTF-8")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode != 0 and "locale.Error" in r.stderr
