import pytest

import velkorn_doc as D
import velkorn_xml as X


@pytest.mark.parametrize("value", [3.5, 5, None, b"&amp;", ["&amp;"], object()])
def test_unescape_refuses_values_that_are_not_text(value):
    # used to read the value's memory as a text and crash the process
    with pytest.raises(TypeError):
        X._unescape(value)


# The plain-document scanner must build exactly what expat builds, and leave
# everything else (errors included) to expat.
SCANNED = [
    '<?xml version="1.0" encoding="us-ascii"?><kvqReq><profile typ="str">A&amp;B &lt;&gt; &#228;&#x20AC;'
    '&#128512;</profile><parameter typ="dict"><item typ="int" tagtyp="str" name="a&quot;&#10;b">1</item>'
    "</parameter></kvqReq>",
    "<?xml version='1.0' encoding='us-ascii'?>\n<bookmark> <fav a='1' b=\"'\">t\u00e4\tx\n</fav>tail </bookmark> ",
    '<l typ="list"><i typ="str">]]&gt;</i><i typ="str">]&#93;></i><i typ="str">a>b</i><i typ="str"/></l>',
    '<x typ="str">a<!--c-->b</x>',
    '<x typ="str"><![CDATA[<a>]]>b</x>',
    '<x typ="str">a]]>b</x>',
    '<x typ="str" a="1"a="2">v</x>',
    '<x typ="str" typ="int">1</x>',
    '<x typ="str" a="t\tb">v</x>',
    '<x typ="str">&#0;</x>',
    '<x typ="str">&#xFFFE;</x>',
    '<x typ="str">\ufffe</x>',
    '<x typ="str">&#X41;</x>',
    '<x typ="str">&#0000000065;</x>',
    '<x typ="str">&auml;</x>',
    '<a:x typ="str">v</a:x>',
    '<x typ="str">v</y>',
    '<x typ="str">v',
    '<x typ="str">v</x>junk',
    ' <?xml version="1.0"?><x typ="str">v</x>',
    '<?xml version="1.1"?><x typ="str">v</x>',
    '\ufeff<x typ="str">v</x>',
    '<!DOCTYPE x><x typ="str">v</x>',
    '<x typ="str">' + '<y>' * 300 + '</y>' * 300 + '</x>',
    # what the control filter removes: the reader reads the filtered text,
    # the element-tree entry point the text as it stands
    '<x typ="str">a\x7fb\x80c\x85d\x9fe\xa0f\xbfg\u00c0h</x>',
    '<x typ="str" a="\x80v\x7f">t\x01u\x0bv\x1fw\rx</x>',
    '<x\x01 typ="str">v</x>',
    '<x typ="str"\x7f>v</x>',
    '<x typ\x9f="str">v</x>',
    '<x typ="str">]]\x01></x>',
    '<x typ="str">&am\x01p;</x>',
    '<x typ="str">' + 'a\x01\u00e4' * 30000 + '</x>',
    '<x typ="str">' + 'a\u0080' * 40000 + '<y/></x>',
    # references to characters the filter would remove stay
    '<x typ="str">&#127;&#133;&#x9F;&#9;&#10;&#13;</x>',
    '<x typ="str">&#1;</x>',
    # references at their limits
    '<x typ="str">&#1234567;&#x10FFFF;&#x0000041;&#65;&#xd7ff;</x>',
    '<x typ="str">&#12345678;</x>',
    '<x typ="str">&#x110000;</x>',
    '<x typ="str">&#xD800;</x>',
    '<x typ="str">&#;</x>',
    '<x typ="str">&#x;</x>',
    '<x typ="str">&#1a;</x>',
    '<x typ="str">&ampx;</x>',
    '<x typ="str">&quot;&apos;&quo;</x>',
    '<x typ="str">&amp</x>',
    '<x typ="str">&#65',
    '<x typ="str" a="&lt;&#9;&#xA;&amp;">v</x>',
    # text outside ASCII, in runs longer and shorter than one block
    '<l typ="list"><i typ="str">\u00e4\u20ac\U0001F600\u00a0\uffef\ufffd</i>'
    '<i typ="str" n="\u00fc' + '\u00df' * 40 + '">' + 'x\u00e4' * 20 + '&lt;' + '\u20ac' * 17 + '</i></l>',
    '<x typ="str">\uffff</x>',
    '<x typ="str">' + 'abcdefghijklmnop' * 3 + '\n\t' + '"\'' * 9 + '</x>',
    # names, values and texts of every length from 1 to 18 bytes, alone and
    # between references (the scanner copies short runs its own way)
    '<l typ="list">' + ''.join(
        '<%s typ="str" %s="%s">%s&amp;%s</%s>' % (
            'abcdefghijklmnopqr'[:k], 'stuvwxyzSTUVWXYZ_.'[:k], '0123456789-+*/=!?#'[:k],
            'ABCDEFGHIJKLMNOPQR'[:k], 'ghijklmnopqrstuvwx'[-k:], 'abcdefghijklmnopqr'[:k])
        for k in range(1, 19)) + '</l>',
]


def _outcome(fn, text):
    try:
        return "ok", fn(text)
    except Exception as e:  # the kind of failure must match too
        return "error", type(e)


def _tree(el):
    return None if el is None else (el.tag, list(el.attrib.items()), el.text, el.tail, [_tree(c) for c in el])


def _value(text):
    v = X.xml_to_object(text)
    return X.object_to_xml(v, shortxml=False) if isinstance(v, (list, D.kvqReq, D.VelkornSearch)) else repr(v)


@pytest.mark.parametrize("text", SCANNED)
def test_plain_scanner_matches_expat(text, monkeypatch):
    got = []
    for quick in (True, False):
        monkeypatch.setattr(X, "XML_QUICK_SCAN", quick)
        got.append((_outcome(_value, text), _outcome(lambda t: _tree(X.fromstring(t)), text)))
    assert got[0] == got[1]
    assert not X.lock.locked() and not X.lock3.locked()
