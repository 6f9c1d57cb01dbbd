#!/usr/bin/python3
# Listens on the desktop's accessibility bus (AT-SPI) as a screen reader does
# and prints, one JSON object a line, every event of the application named in
# argv[1]: focus, text and children changes, names, descriptions, values,
# states. Commands on stdin, one JSON object a line, are answered on stdout:
#   {"id": N, "cmd": "focused"}  the object with the focus, described
#   {"id": N, "cmd": "find", "role": R, "name": S}  objects of that role
#                                 (and name, if given) in the application
import json
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402

APP = sys.argv[1] if len(sys.argv) > 1 else 'velmora'
LIMIT = 4000  # objects visited by one "find": the page is far smaller


def out(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + '\n')
    sys.stdout.flush()


def safe(f, default=None):
    try:
        return f()
    except Exception:
        return default


def app_name(acc):
    return safe(lambda: acc.getApplication().name, '')


def states(acc):
    s = safe(lambda: acc.getState().getStates(), []) or []
    return sorted(pyatspi.stateToString(x) for x in s)


def value_of(acc):
    v = safe(lambda: acc.queryValue())
    if v is None:
        return None
    return {'now': safe(lambda: v.currentValue), 'text': safe(lambda: v.get_text()) if hasattr(v, 'get_text') else None}


def describe(acc):
    if acc is None:
        return None
    attrs = safe(lambda: dict(a.split(':', 1) for a in acc.getAttributes() if ':' in a), {}) or {}
    text = safe(lambda: acc.queryText())
    return {
        'role': safe(lambda: acc.getRoleName(), ''),
        'name': safe(lambda: acc.name, '') or '',
        'description': safe(lambda: acc.description, '') or '',
        'states': states(acc),
        'value': value_of(acc),
        'valuetext': attrs.get('valuetext'),
        'haspopup': attrs.get('haspopup'),
        'text': safe(lambda: text.getText(0, min(text.characterCount, 300))) if text is not None else None,
        'children': safe(lambda: acc.childCount, 0),
        'ancestors': ancestors(acc),
    }


# Roles and names up to the frame: which page region, dialog or group an
# object is in.
def ancestors(acc):
    chain = []
    p = safe(lambda: acc.parent)
    while p is not None and len(chain) < 40:
        role = safe(lambda: p.getRoleName(), '')
        if role in ('frame', 'application'):
            break
        name = safe(lambda: p.name, '') or ''
        if name or role in ('dialog', 'radio button group', 'landmark', 'grouping', 'panel', 'filler', 'document web', 'alert', 'notification', 'status bar'):
            chain.append({'role': role, 'name': name})
        p = safe(lambda: p.parent)
    return chain


def on_event(event):
    src = event.source
    if app_name(src) != APP:
        return
    any_data = event.any_data
    out({
        'event': event.type,
        'detail1': event.detail1,
        'detail2': event.detail2,
        'data': any_data if isinstance(any_data, (str, int, float)) else None,
        'source': describe(src),
    })


def walk(acc, role, name, found, seen):
    if acc is None or seen[0] > LIMIT:
        return
    seen[0] += 1
    r = safe(lambda: acc.getRoleName(), '')
    n = safe(lambda: acc.name, '') or ''
    if (role is None or r == role) and (name is None or n == name):
        found.append(describe(acc))
    for i in range(safe(lambda: acc.childCount, 0) or 0):
        walk(safe(lambda: acc.getChildAtIndex(i)), role, name, found, seen)


def app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = safe(lambda: desktop.getChildAtIndex(i))
        if a is not None and safe(lambda: a.name) == APP:
            return a
    return None


focused_now = [None]


def on_focus(event):
    if app_name(event.source) == APP and (event.type.startswith('focus') or event.detail1 == 1):
        focused_now[0] = event.source
    on_event(event)


def command(line):
    req = safe(lambda: json.loads(line))
    if not isinstance(req, dict):
        return
    reply = {'id': req.get('id')}
    if req.get('cmd') == 'focused':
        reply['focused'] = describe(focused_now[0])
    elif req.get('cmd') == 'find':
        found, seen = [], [0]
        walk(app(), req.get('role'), req.get('name'), found, seen)
        reply['found'] = found
    elif req.get('cmd') == 'ping':
        reply['app'] = app() is not None
    out(reply)


def on_stdin(source, condition):
    line = sys.stdin.readline()
    if not line:
        pyatspi.Registry.stop()
        return False
    command(line)
    return True


EVENTS = [
    'object:text-changed:insert',
    'object:text-changed:delete',
    'object:children-changed:add',
    'object:property-change:accessible-name',
    'object:property-change:accessible-description',
    'object:property-change:accessible-value',
    'object:value-changed',
    'object:state-changed:checked',
    'object:state-changed:pressed',
    'object:state-changed:expanded',
    'object:state-changed:showing',
    'object:state-changed:visible',
    'object:announcement',
    'window:activate',
]

pyatspi.Registry.registerEventListener(on_focus, 'object:state-changed:focused', 'focus:')
pyatspi.Registry.registerEventListener(on_event, *EVENTS)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
out({'ready': True})
pyatspi.Registry.start()
