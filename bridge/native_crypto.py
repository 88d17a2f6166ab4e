"""Zafrela's local crypto engine as the program starts it: one JSON request
on standard input, one JSON reply on standard output.

The work is in crypto_engine.py. A script run as the main program is
compiled anew on every run; an imported module is read from its compiled
form, which the build and the installation prepare beside it.
"""

import os
import sys

if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.path[:1] != [here]:  # started with -I or -P: no script folder on the path
        sys.path.insert(0, here)
    import crypto_engine
    crypto_engine.main()
