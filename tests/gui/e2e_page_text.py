#!/usr/bin/python3
"""Prints the text of the named application's web page from the accessibility bus, one node a
line; with --press LABEL, presses the page's button or link with that name instead (exit 1 when
there is none); with --folder TITLE, prints the folder that the application's file chooser of
that title shows (exit 1 when there is no such chooser)."""
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402


def nodes(accessible):
    yield accessible
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        if child is not None:
            yield from nodes(child)


def text_of(accessible):
    text = accessible.get_text_iface() if hasattr(accessible, 'get_text_iface') else None
    if text is None:
        return accessible.get_name() or ''
    return text.get_text(0, text.get_character_count())


def shown_folder(chooser):
    """The folder of GTK's path bar: its buttons, from the innermost folder out to the root,
    the checked one being the folder shown."""
    for node in nodes(chooser):
        if node.get_name() != 'PathBar Layer':
            continue
        buttons = [b for b in nodes(node) if b.get_role_name() == 'toggle button'
                   and b.get_name() != 'Create Folder']
        checked = [i for i, b in enumerate(buttons)
                   if b.get_state_set().contains(Atspi.StateType.CHECKED)]
        if not checked:
            return None
        names = [b.get_name() for b in buttons[checked[0]:]]
        if names[-1] != 'File System Root':
            return None
        return '/' + '/'.join(reversed(names[:-1]))
    return None


def main():
    name = sys.argv[1]
    press = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == '--press' else None
    folder_of = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == '--folder' else None
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != name:
            continue
        if folder_of is not None:
            for j in range(app.get_child_count()):
                chooser = app.get_child_at_index(j)
                if chooser is not None and chooser.get_name() == folder_of:
                    folder = shown_folder(chooser)
                    if folder is not None:
                        print(folder)
                        return 0
            return 1
        for node in nodes(app):
            try:
                role = node.get_role_name()
                if press is not None:
                    if role in ('push button', 'link') and node.get_name() == press:
                        node.get_action_iface().do_action(0)
                        return 0
                elif role in ('heading', 'paragraph', 'section', 'push button', 'entry'):
                    print(node.get_name() or '', text_of(node).replace('\n', ' '))
            except gi.repository.GLib.Error:
                continue
    return 1 if press is not None or folder_of is not None else 0


if __name__ == '__main__':
    import warnings
    warnings.simplefilter('ignore')
    sys.exit(main())
