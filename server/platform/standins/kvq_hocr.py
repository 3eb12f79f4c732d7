"""Stand-in for the hOCR result reader of the OCR engine."""


class KvqHocr:
    def __init__(self, *args, **kwargs):
        self.args = args
