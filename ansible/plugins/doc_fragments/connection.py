# -*- coding: utf-8 -*-
# Copyright: kelsvc developers
# Apache License 2.0 (see LICENSE in the kelsvc source tree)

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    # The options every module shares: how kelctl reaches one card.
    DOCUMENTATION = r'''
options:
  card:
    description:
      - The card as C(kelctl -H) takes it, an IPv4 address or a name.
      - With C(transport=https) a port may follow, C(HOST:PORT).
      - Required for C(transport=tcp) and C(transport=https).
    type: str
  transport:
    description:
      - How kelctl reaches the card. C(serial) goes through the kelsvc service
        on the controller; C(tcp) is SPCMP over TCP after a CHAP login, files by
        FTP; C(https) is the card's web server.
      - When omitted, the transport of kelctl's configuration applies
        (C(kelctl config)).
    type: str
    choices: [serial, tcp, https]
  user:
    description:
      - The card's login user. When omitted, the user of kelctl's configuration applies.
    type: str
  password:
    description:
      - The login password. It reaches kelctl through its environment
        (C(KELCTL_PASSWORD)), never on a command line, and is kept out of logs.
      - Mutually exclusive with C(password_file).
    type: str
  password_file:
    description:
      - A file on the controller whose first line is the password, readable by
        its owner alone.
    type: path
  timeout:
    description:
      - Seconds each call of kelctl may take before it is ended and the task
        fails with state C(not-answering). A card that is slow to log in or to
        move a file needs more than a quick one.
    type: int
    default: 60
  validate_certs:
    description:
      - Check the card's certificate (a trusted authority, or a pin in the
        known-cards file; see M(kelsvc.kel.kel_trust)).
      - C(false) turns the check off for C(transport=https); the password then
        goes to whoever answers at that address. The module warns.
    type: bool
    default: true
  known_cards:
    description:
      - The known-cards file that holds pinned certificates, instead of
        kelctl's default C(/etc/vidoze/known_cards).
    type: path
  kelctl_path:
    description:
      - The kelctl program to run; by default the one found on the controller's C(PATH).
    type: path
notes:
  - "The module runs on the controller (C(connection: local) or C(delegate_to: localhost)) and calls
    C(kelctl --json), one login per call."
  - All modules belong to the action group C(kelsvc.kel.kel), so C(module_defaults) can set the
    connection options once for a play.
  - Every failure carries kelctl's C(state), C(status), C(status_hex) and C(status_text).
requirements:
  - kelctl (of kelsvc) on the controller
'''
