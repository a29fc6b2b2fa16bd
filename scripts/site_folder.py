"""Prints where the Python modules go under an install prefix, relative to it.

A prefix that holds one of the interpreter's own site folders gets that folder
(the shortest, so /usr gives Debian's lib/python3/dist-packages and /usr/local
its lib/python3.X/dist-packages); any other prefix gets lib/python3.X/site-packages.
"""
import os
import site
import sys
import sysconfig

prefix = os.path.normpath(sys.argv[1])
own = [os.path.relpath(folder, prefix) for folder in site.getsitepackages()
       if folder.startswith(prefix + os.sep)]
if own:
    print(min(own, key=len))
else:
    platlib = sysconfig.get_path("platlib", "posix_prefix", {"platbase": prefix, "base": prefix})
    print(os.path.relpath(platlib, prefix))
