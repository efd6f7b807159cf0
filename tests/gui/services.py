#!/usr/bin/env python3
"""Stand-in desktop services on the session bus for the GUI tests, recording every call as a JSON
line: a notification server, a file manager, and a StatusNotifier watcher (the tray host).

    services.py <record file> notifications|filemanager|watcher
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

record_path, kind = sys.argv[1], sys.argv[2]


def record(entry):
    with open(record_path, 'a', encoding='utf-8') as f:
        f.write(json.dumps(entry) + '\n')


class Notifications(dbus.service.Object):
    last_id = 0

    @dbus.service.method('org.freedesktop.Notifications', in_signature='susssasa{sv}i',
                         out_signature='u')
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        Notifications.last_id += 1
        record({'call': 'Notify', 'app_name': str(app_name), 'summary': str(summary),
                'body': str(body)})
        return Notifications.last_id

    @dbus.service.method('org.freedesktop.Notifications', out_signature='as')
    def GetCapabilities(self):
        return ['body']

    @dbus.service.method('org.freedesktop.Notifications', out_signature='ssss')
    def GetServerInformation(self):
        return ('recorder', 'tests', '1.0', '1.2')

    @dbus.service.method('org.freedesktop.Notifications', in_signature='u')
    def CloseNotification(self, notification_id):
        pass


class FileManager(dbus.service.Object):
    @dbus.service.method('org.freedesktop.FileManager1', in_signature='ass')
    def ShowItems(self, uris, startup_id):
        record({'call': 'ShowItems', 'uris': [str(u) for u in uris]})


class Watcher(dbus.service.Object):
    items = []

    @dbus.service.method('org.kde.StatusNotifierWatcher', in_signature='s', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = str(service) if str(service).startswith('/') else '/StatusNotifierItem'
        Watcher.items.append(f'{sender}{path}')
        record({'call': 'RegisterStatusNotifierItem', 'sender': str(sender), 'path': path})
        self.StatusNotifierItemRegistered(f'{sender}{path}')

    @dbus.service.method('org.kde.StatusNotifierWatcher', in_signature='s')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal('org.kde.StatusNotifierWatcher', signature='s')
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal('org.kde.StatusNotifierWatcher', signature='')
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='s',
                         out_signature='a{sv}')
    def GetAll(self, interface):
        return {'IsStatusNotifierHostRegistered': True, 'ProtocolVersion': dbus.Int32(0),
                'RegisteredStatusNotifierItems': dbus.Array(Watcher.items, signature='s')}


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
if kind == 'notifications':
    name = dbus.service.BusName('org.freedesktop.Notifications', bus)
    Notifications(bus, '/org/freedesktop/Notifications')
elif kind == 'filemanager':
    name = dbus.service.BusName('org.freedesktop.FileManager1', bus)
    FileManager(bus, '/org/freedesktop/FileManager1')
else:
    name = dbus.service.BusName('org.kde.StatusNotifierWatcher', bus)
    Watcher(bus, '/StatusNotifierWatcher')
print('ready', flush=True)
GLib.MainLoop().run()
