#!/usr/bin/python3
"""The keyring daemon's system prompter as a desktop shows it, on the session bus of the test, with
a user who never answers: every prompt the daemon opens stays open until the daemon closes it.

    prompter.py LOG     owns org.gnome.keyring.SystemPrompter until killed; appends "begin" to LOG
                        when the daemon opens a prompt and "stop" when it closes one"""
import sys

from gi.repository import Gio, GLib

NAME = "org.gnome.keyring.SystemPrompter"
PATH = "/org/gnome/keyring/Prompter"
XML = """<node><interface name="org.gnome.keyring.internal.Prompter">
<method name="BeginPrompting"><arg name="callback" type="o" direction="in"/></method>
<method name="PerformPrompt"><arg name="callback" type="o" direction="in"/><arg name="type" type="s" direction="in"/>
<arg name="properties" type="a{sv}" direction="in"/><arg name="exchange" type="s" direction="in"/></method>
<method name="StopPrompting"><arg name="callback" type="o" direction="in"/></method>
</interface></node>"""


def main():
    log = sys.argv[1]

    def note(word):
        with open(log, "a") as out:
            out.write(word + "\n")

    def call(connection, sender, path, interface, method, params, invocation):
        # The prompt is shown and then waits for a user who never types: no PromptReady goes back.
        if method == "BeginPrompting":
            note("begin")
        elif method == "StopPrompting":
            note("stop")
        invocation.return_value(None)

    def acquired(connection, name):
        note("ready")

    def bus(connection, name):
        info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
        connection.register_object(PATH, info, call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, bus, acquired, None)
    GLib.MainLoop().run()


main()
