import re

import pytest

import velkorn_doc as vd


def test_workflow_table_and_text_form():
    w = vd.VelkornWorkflow()
    names = list(w.__dict__)
    assert len(names) == 28 + 24 and names[:2] == ["_VelkornBaseObject__arcid",
                                                    "_VelkornBaseObject__gdocid"]
    assert names[28:] == [
        "wf_name", "wf_type", "wf_pre", "wf_origin", "usr_counter", "grp_counter", "doc_counter",
        "status", "else_tasks", "condition", "importpath", "wf_prio", "wf_trigger",
        "inherited_from", "inherited_trigger", "info", "comment", "userid_work", "userid_shed",
        "hist_id", "groups", "users", "username", "groupname"]
    assert (w.usr_counter, w.grp_counter, w.doc_counter, w.wf_type, w.inherited_from) == (0,) * 5
    assert w.version == 36 and w.info == "" and w.username == ""
    assert str(w) == "Velkorn Workflow [None] None"
    w.wf_id, w.wf_name = 7, "Rechnung"
    assert str(w) == "Velkorn Workflow [7] Rechnung"
    other = vd.VelkornWorkflow()
    assert w.wf_pre is not other.wf_pre and w.inherited_trigger is not other.inherited_trigger


@pytest.mark.parametrize("name, group", [
    (None, "p"), ("naming", "w"), ("omp", "o"), ("req_iev", "s"), ("render_to_cache", "r"),
    ("zip", "p"), ("unzip", "p"), ("Naming", "p"), (5, "p"),
])
def test_task_group(name, group):
    t = vd.VelkornTask(name)
    assert t.group == group and t.task == name


def test_task_table_text_form_and_inherit_id():
    t = vd.VelkornTask()
    assert list(t.__dict__) == ["inherit", "group", "task", "id", "name", "params", "condition",
                                "else_tasks", "message", "warning", "on_error_resume_next",
                                "inherited", "inherit_id"]
    assert str(t) == "p: " and str(vd.VelkornTask("naming")) == "w: naming"
    assert type(t.params) is vd.VelkornParameter and t.params is not vd.VelkornTask().params
    assert re.fullmatch(r"\d{17}", t.inherit_id)
    assert t.on_error_resume_next is False and t.inherited is False


def test_show_tasks():
    lines = vd.VelkornTask().show_tasks().split("\n")
    assert lines[-1] == "" and len(lines) == 11
    assert lines[0] == "Funktionsgruppe: r " and lines[8] == "Funktionsgruppe: s "
    assert lines[9] == "['req_preview', 'req_doc', 'req_iev', 'req_ori']"
    t = vd.VelkornTask()
    t.groups = {"x": []}                       # the catalogue of the class is shown
    assert t.show_tasks().startswith("Funktionsgruppe: r \n['render_by_type', ")


def test_parameter_table():
    p = vd.VelkornParameter()
    names = list(p.__dict__)
    assert len(names) == 119 and len(set(names)) == 119
    assert names[:2] == ["page", "pages"] and names[18] == "orientation"
    assert names[-4:] == ["vbs_plugin", "cc_converter", "cc_args", "cc_ext"]
    assert {"bc_lenght", "bc_lenght_from", "bc_length_to"} <= set(names)
    assert p.wf_options == 0 and p.img_split is False and p.bc_typ == []
    q = vd.VelkornParameter()
    p.bc_typ.append("ean")
    assert q.bc_typ == [] and p.__class__() == "VelkornParameter"


@pytest.mark.parametrize("values, text", [
    ({}, ""),
    ({"page": 3, "img_dpiy": 300}, "page=3\ndpiy=300\n"),
    ({"img_colordepth": 8}, "colordepth=8\n"),
    ({"ocrpages": [1, "2"], "keybarcodes": False, "sortto": "x", "timeout": 5},
     "ocrpages=[1, '2']\nkeybarcodes=False\nsortto=x\n"),
])
def test_parameter_text_form(values, text):
    p = vd.VelkornParameter()
    for k, v in values.items():
        setattr(p, k, v)
    assert str(p) == text


def test_getfield_and_notification_tables():
    g = vd.VelkornGetField()
    names = list(g.__dict__)
    assert len(names) == 29 and names[0] == "addfield" and names[-1] == "set_writeable"
    assert g.mask_use_cre is False and g.nodeletedots is False and g.searchpattern is None
    n = vd.VelkornNotification()
    assert list(n.__dict__) == ["id", "name", "subject", "text", "html", "recipient",
                                "create_resub", "send_mail", "attach_document", "attach_link"]
