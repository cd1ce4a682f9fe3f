#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: kelsvc developers
# Apache License 2.0 (see LICENSE in the kelsvc source tree)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: kel_trust
short_description: Pin a KEL card's certificate when it is the expected one
description:
  - Connects to the card's web server and records its certificate in the
    known-cards file, but only when the certificate's SHA-256 fingerprint is
    the one the task gives (C(kelctl trust --expect)). Any other certificate
    is refused and nothing is recorded.
  - A pin of another certificate for the same card is replaced, since the expected
    fingerprint, given in advance, is the operator's word for the new one.
  - Reports C(changed) only when the known-cards file changed.
version_added: 1.0.0
author: kelsvc developers
options:
  card:
    description: The card, C(HOST) or C(HOST:PORT) (port 443 by default).
    type: str
    required: true
  fingerprint:
    description:
      - The SHA-256 fingerprint the card's certificate must have, 64
        hexadecimal digits, with or without colons, in either case.
    type: str
    required: true
  known_cards:
    description:
      - The known-cards file to record the pin in. By default the file
        kelctl uses, C(VIDOZE_KNOWN_CARDS) of the controller's environment, else
        C(/etc/vidoze/known_cards).
    type: path
  timeout:
    description: Seconds the call of kelctl may take.
    type: int
    default: 60
  kelctl_path:
    description: The kelctl program to run; by default the one on the controller's C(PATH).
    type: path
attributes:
  check_mode:
    description:
      - The card's certificate is fetched and compared as in a normal run, and the pin recorded in a
        copy of the known-cards file only.
    support: full
  diff_mode:
    description: Has no diff to show.
    support: none
notes:
  - Get the fingerprint from the card's console or its documentation, not from
    the network path that is to be trusted.
requirements:
  - kelctl (of kelsvc) on the controller
'''

EXAMPLES = r'''
- name: Pin each card's certificate
  kelsvc.kel.kel_trust:
    card: "{{ inventory_hostname }}"
    fingerprint: "{{ kel_cert_sha256 }}"
  delegate_to: localhost
'''

RETURN = r'''
known_cards:
  description: The known-cards file.
  returned: always
  type: str
state:
  description: C(certificate-refused) when the card presented another certificate.
  returned: failure
  type: str
'''

import os
import shutil

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kelsvc.kel.plugins.module_utils.kelctl import Kelctl

DEFAULT_KNOWN_CARDS = '/etc/vidoze/known_cards'


def content(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except (IOError, OSError):
        return None


def main():
    module = AnsibleModule(
        argument_spec=dict(card=dict(type='str', required=True),
                           fingerprint=dict(type='str', required=True),
                           known_cards=dict(type='path'),
                           timeout=dict(type='int', default=60),
                           kelctl_path=dict(type='path')),
        supports_check_mode=True,
    )
    p = module.params
    path = p['known_cards'] or os.environ.get('VIDOZE_KNOWN_CARDS') or DEFAULT_KNOWN_CARDS
    target = path
    if module.check_mode:
        # kelctl decides on a copy: the same comparison, nothing recorded.
        target = os.path.join(module.tmpdir, 'known_cards')
        if os.path.exists(path):
            shutil.copyfile(path, target)
    before = content(target)
    # trust names its card as a word, not with -H.
    kelctl = Kelctl(module, dict(timeout=p['timeout'], kelctl_path=p['kelctl_path'],
                                 known_cards=target))
    kelctl.card = p['card']
    kelctl.call('trust', '--expect', p['fingerprint'], p['card'])
    module.exit_json(changed=content(target) != before, known_cards=path)


if __name__ == '__main__':
    main()
