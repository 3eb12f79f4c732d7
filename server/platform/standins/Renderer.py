"""Stand-in for the outside document renderer: built from the path of its
configuration file; rendering itself is not available here."""


class Renderer:
    def __init__(self, cfgfile, *args, **kwargs):
        with open(cfgfile, "rb"):
            pass
        self.cfgfile = cfgfile

    def render(self, *args, **kwargs):
        raise NotImplementedError("no local renderer on this platform")
