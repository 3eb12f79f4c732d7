"""Stand-in for the outside INI reader and writer: sections as dicts, read
and written with configparser."""
import configparser


class ConfigObj(dict):
    def __init__(self, infile=None, encoding=None, **kwargs):
        super().__init__()
        self.filename = infile
        self.encoding = encoding or "utf-8"
        if infile:
            cp = configparser.ConfigParser(interpolation=None)
            cp.optionxform = str
            cp.read(infile, encoding=self.encoding)
            for sec in cp.sections():
                self[sec] = dict(cp[sec])

    def write(self):
        cp = configparser.ConfigParser(interpolation=None)
        cp.optionxform = str
        for sec, values in self.items():
            cp[sec] = {k: str(v) for k, v in values.items()}
        with open(self.filename, "w", encoding=self.encoding, newline="\r\n") as f:
            cp.write(f)
