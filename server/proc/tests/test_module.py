import logging

import velkorn_errors
import velkorn_proc as p


def test_names_and_classes():
    assert p.__version__ == "v3.6.2"
    assert p.kvqxml.__name__ == "velkorn_xml"
    assert p.velkorn_errors is velkorn_errors
    assert p.DatabaseNotConnectedError is velkorn_errors.DatabaseNotConnectedError
    assert p.EC_NORECONNECT == velkorn_errors.EC_NORECONNECT
    assert p.VelkornCon.__bases__[0].__name__ == "VelkornBaseCon"
    assert p.VelkornConnections.conclass is p.VelkornCon
    assert p.VelkornCon.count == 0 and "version" not in vars(p.VelkornCon)
    for cls in (p.VelkornSearchProcessing, p.VelkornDocProcessing, p.VelkornConnections,
                p.VelkornWorkflowProcessing, p.VelkornINIObject):
        assert cls.version == "v3.6.2"
    W = p.VelkornWorkflowProcessing
    assert (W.DOC_WF, W.USER_WF, W.TR_SPOOLER, W.TR_ARCHSRV, W.TR_VIEWER) == (0, 1, 0, 1, 2)
    assert W.doc_classes == {} and W(p.VelkornConnections()).doc_classes is W.doc_classes
    assert p.Element is type(p.ElementTree.fromstring("<a/>"))


def test_logger_thresholds(caplog):
    logging.getLogger("Main").setLevel(logging.DEBUG)
    try:
        with caplog.at_level(logging.DEBUG, logger="Main"):
            p.VelkornDocProcessing.log.debug("dropped")
            p.VelkornWorkflowProcessing.log.debug("written")
    finally:
        logging.getLogger("Main").setLevel(logging.NOTSET)
    msgs = [r.getMessage() for r in caplog.records]
    assert "written" in msgs and "dropped" not in msgs
    assert p.VelkornCon.log.name == "Main.VelkornCon" and p.VelkornCon.log.level == logging.WARNING


def test_identity_translation_and_ini_object():
    text = "Fehler"
    assert p._(text) is text
    obj = object()
    assert p._(obj) is obj
    ini = p.VelkornINIObject()
    assert ini.anything is None
    ini.name = 5
    assert (ini.name, ini.other) == (5, None)
