"""Stand-in for the client of the remote renderer service."""


class KvqRenderClient:
    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs

    def render(self, *args, **kwargs):
        raise NotImplementedError("no remote renderer configured")
