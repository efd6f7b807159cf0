#!/usr/bin/python3
"""The real tray menu through the StatusNotifier protocol: its 13 entries, "Start at login",
the views of the server's page, and "Quit Tovrane OS"; the icon, a symbolic one from the icon
theme beside the program, which leaves no file behind."""
import os

from e2e_support import APP_ID, files_in, free_port, leftovers, run, wait_until

ENTRIES = [
    ('standard', 'Open Tovrane OS', True),
    ('standard', 'Today', True),
    ('standard', 'Needs attention', True),
    ('separator', '', True),
    ('standard', 'Start at login', True),
    ('standard', 'Show the data folder', True),
    ('standard', 'Choose where Tovrane OS runs\u2026', True),
    ('standard', 'Show the server log', True),
    ('separator', '', True),
    ('standard', 'Check for updates\u2026', True),
    ('standard', 'Tovrane OS 0.2.0', False),
    ('separator', '', True),
    ('standard', 'Quit Tovrane OS', True),
]


def entry(menu, label):
    return next((e for e in menu if e['label'] == label), {})


def main(desk, checks):
    data = os.path.join(desk.root, 'data')
    desk.settings(data_dir=data, port=free_port())
    scratch = desk.scratch_folders()
    # The entry as the desktop's own settings leave it when the user turns it off there.
    autostart = os.path.join(desk.env['XDG_CONFIG_HOME'], 'autostart', f'{APP_ID}.desktop')
    os.makedirs(os.path.dirname(autostart))
    with open(autostart, 'w') as f:
        f.write('[Desktop Entry]\nType=Application\nName=Tovrane OS\nExec=/elsewhere/tovrane\n'
                'X-GNOME-Autostart-enabled=false\n')
    app = desk.launch()
    checks.check('the server\'s page is up',
                 desk.wait_record(data, lambda e: e.get('event') == 'load') is not None)

    icon, item = desk.tray_icon_file()
    theme = os.path.join(os.path.dirname(desk.app_path), 'icons')
    checks.check('the icon is a symbolic one of the icon theme beside the program, which a host '
                 'finds through the theme folder the item names',
                 item.get('icon_theme_path') == theme and
                 icon == os.path.join(theme, 'hicolor', 'scalable', 'apps',
                                      f'{APP_ID}-tray-symbolic.svg'), (icon, item))
    checks.check('screen readers and hosts that show titles name it "Tovrane OS"',
                 item.get('title') == 'Tovrane OS' and
                 item.get('icon_description') == 'Tovrane OS', item)
    checks.check('nothing is written for the icon', not any(
        'tray' in path for folder in scratch.values() for path in files_in(folder)),
        {name: files_in(folder) for name, folder in scratch.items()})

    menu = desk.tray_menu()
    checks.check('the tray menu has its 13 entries, in order, enabled as they should be',
                 [(e['type'], e['label'], e['enabled']) for e in menu] == ENTRIES,
                 [(e['type'], e['label'], e['enabled']) for e in menu])
    login = entry(menu, 'Start at login')
    checks.check('"Start at login" is an unchecked check item while the entry is turned off',
                 login.get('toggle-type') == 'checkmark' and login.get('toggle-state') == 0, login)
    checks.check('quit shows Ctrl+Q', entry(menu, 'Quit Tovrane OS').get('shortcut') ==
                 'Control+q', entry(menu, 'Quit Tovrane OS'))

    checks.check('"Start at login" can be clicked',
                 desk.sni_command('click', '--id', 'tray', 'Start at login').returncode == 0)
    checks.check('it writes the app\'s own autostart entry for this executable in its place',
                 wait_until(lambda: f'Exec={desk.app_path}' in
                            open(autostart).read().replace('"', '')) and
                 'X-GNOME-Autostart-enabled=true' in open(autostart).read())
    checks.check('the rebuilt menu shows it checked', desk.sni_command(
        'wait-entry', '--id', 'tray', 'Start at login', 'checked').returncode == 0)

    for label, hash_ in (('Today', '#/today'), ('Needs attention', '#/attention')):
        seen = len(desk.record(data))
        desk.sni_command('click', '--id', 'tray', label)
        view = desk.wait_record(data, lambda e: e.get('event') == 'view' and e['hash'] == hash_,
                                seen)
        checks.check(f'"{label}" turns the server\'s page to {hash_}', view is not None)

    checks.check('"Quit Tovrane OS" can be clicked',
                 desk.sni_command('click', '--id', 'tray', 'Quit Tovrane OS').returncode == 0)
    checks.check('and the program ends with code 0', desk.exit_code(app) == 0)
    checks.check('leaving nothing in the temporary or runtime folders',
                 leftovers(scratch.values()) == [], leftovers(scratch.values()))


if __name__ == '__main__':
    run(main)
