#!/usr/bin/python3
# A file manager itself (Nemo or Caja), on a virtual display: its context menu on two
# selected images offers "Upscale Image" from the user-level install, choosing it writes both
# results, and on a text file the entry is not offered. Reads the menu through the
# accessibility bus.
#
#   context_menu.py nemo|caja INTEGRATION_SCRIPT TOLVERA FIXTURE_MODEL
# Run under xvfb-run and dbus-run-session.
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyatspi
import skimage.io

file_manager, integration, tolvera, fixture_model = sys.argv[1:5]
scratch = tempfile.mkdtemp(prefix="context-menu-")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)


def environment():
    env = dict(os.environ)
    env.update(
        HOME=os.path.join(scratch, "home"),
        XDG_CONFIG_HOME=os.path.join(scratch, "config"),
        XDG_DATA_HOME=os.path.join(scratch, "data"),
        XDG_CACHE_HOME=os.path.join(scratch, "cache"),
        TOLVERA_RESOURCE_DIR=os.path.join(scratch, "resources"),
        GTK_MODULES="gail:atk-bridge",
    )
    return env


def showing_menu_items():
    items = {}

    # The entries of a shown submenu count too (Caja puts its actions into one); the menu
    # bar's do not.
    def walk(accessible, in_shown_menu=False):
        try:
            role = accessible.getRoleName()
            if role == "menu bar":
                return
            state = accessible.getState()
            showing = state.contains(pyatspi.STATE_SHOWING)
            if role == "menu item" and (showing or (in_shown_menu and state.contains(pyatspi.STATE_VISIBLE))):
                items[accessible.name] = accessible
            for i in range(accessible.childCount):
                child = accessible.getChildAtIndex(i)
                if child is not None:
                    walk(child, in_shown_menu or (role == "menu" and showing))
        except Exception:
            pass

    for application in pyatspi.Registry.getDesktop(0):
        if application is not None and application.name == file_manager:
            walk(application)
    return items


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.25)
    return predicate()


def context_menu(folder):
    """Starts the file manager on the folder, selects everything in it, opens the context menu; gives
    the process and the menu's items."""
    command = [file_manager, "--no-default-window", folder]
    if file_manager == "caja":
        command.insert(1, "--no-desktop")
    process = subprocess.Popen(command, env=environment(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window = subprocess.run(["timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--class", file_manager],
                            capture_output=True, text=True).stdout.split()
    if not window:
        return process, {}
    window = window[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", window])
    # The view takes keys only once it has loaded the folder; the tries below cover a slow one.
    time.sleep(1)
    items = {}
    for _ in range(5):
        subprocess.run(["xdotool", "key", "--window", window, "ctrl+a"])
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "--window", window, "shift+F10"])
        items = wait_for(lambda: {k: v for k, v in showing_menu_items().items() if k in ("Cut", "Copy")} and showing_menu_items(), 5)
        if items:
            break
        subprocess.run(["xdotool", "key", "--window", window, "Escape"])
    return process, items or {}


def stop(process):
    subprocess.run([file_manager, "--quit"], env=environment(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    for name in ("home", "config", "data", "cache", "resources", "images", "notes"):
        os.makedirs(os.path.join(scratch, name))
    shutil.copy(fixture_model, os.path.join(scratch, "resources", "realesrgan512.onnx"))
    subprocess.run(["bash", integration, "install", tolvera], env=environment(), check=True, stdout=subprocess.DEVNULL)

    images = os.path.join(scratch, "images", "Ferien in Sète")
    os.makedirs(images)
    rng = np.random.default_rng(7)
    skimage.io.imsave(os.path.join(images, "Été 1.png"), rng.integers(0, 255, (12, 16, 3), dtype=np.uint8), check_contrast=False)
    skimage.io.imsave(os.path.join(images, "café 2.jpeg"), rng.integers(0, 255, (16, 12, 3), dtype=np.uint8), quality=95,
                      check_contrast=False)
    notes = os.path.join(scratch, "notes")
    with open(os.path.join(notes, "notes.txt"), "w") as file:
        file.write("A note, not a picture.\n")

    process, items = context_menu(images)
    check(bool(items), "no context menu came up on the images")
    check("Upscale Image" in items, "the context menu on two images offers no \"Upscale Image\": %s" % sorted(items))
    if "Upscale Image" in items:
        items["Upscale Image"].queryAction().doAction(0)
        results = [os.path.join(images, "Été 1 - Upscaled.png"), os.path.join(images, "café 2 - Upscaled.png")]
        wait_for(lambda: all(os.path.exists(path) for path in results), 60)
        for path, size in zip(results, [(48, 64), (64, 48)]):
            check(os.path.exists(path), "no " + os.path.basename(path))
            if os.path.exists(path):
                check(skimage.io.imread(path).shape[:2] == size, os.path.basename(path) + " is not " + str(size))
    stop(process)

    process, items = context_menu(notes)
    check(bool(items), "no context menu came up on the text file")
    check(items and "Upscale Image" not in items, "\"Upscale Image\" is offered on a text file")
    stop(process)

    shutil.rmtree(scratch, ignore_errors=True)
    print("context_menu %s: %s" % (file_manager, "FAILED" if failures else "passed"), flush=True)
    return 1 if failures else 0


sys.exit(main())
