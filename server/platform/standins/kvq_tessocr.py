"""Stand-in for the OCR engine wrapper: built from a log id and a logger."""


class KvqTessOCR:
    def __init__(self, logid=None, log=None, *args, **kwargs):
        self.logid = logid
        self.log = log

    def ocr(self, *args, **kwargs):
        raise NotImplementedError("no OCR engine on this platform")
