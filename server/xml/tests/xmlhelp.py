"""Helpers shared by the tests of velkorn_xml."""
import velkorn_doc
import velkorn_xml

DECL = '<?xml version="1.0" encoding="us-ascii"?>'


def bare(cls_name="VelkornRect"):
    """An instance of a registered class with an empty attribute table, so
    that a test decides every written element itself."""
    cls = getattr(velkorn_doc, cls_name)
    return cls.__new__(cls)


def holder(**attrs):
    o = bare()
    o.__dict__.update(attrs)
    return o


def body(text, cls_name="VelkornRect"):
    """The part of a written document between the root's tags."""
    head = DECL + "<%s>" % cls_name
    assert text.startswith(head), text
    assert text.endswith("</%s>" % cls_name), text
    return text[len(head):-len("</%s>" % cls_name)]
