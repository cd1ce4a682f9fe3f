#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: kelsvc developers
# Apache License 2.0 (see LICENSE in the kelsvc source tree)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: kel_file
short_description: Copy files between the controller and a KEL card
description:
  - C(put) copies a file of the controller to the card. The card's copy is
    fetched to a temporary file first; when its SHA-256 equals the local
    file's, nothing is sent (unless I(force)).
  - C(fetch) copies a file of the card to the controller. The local file is
    replaced only when its content differs, and then whole.
version_added: 1.0.0
author: kelsvc developers
extends_documentation_fragment:
  - kelsvc.kel.connection
options:
  direction:
    description: C(put) to the card, or C(fetch) from it.
    type: str
    required: true
    choices: [put, fetch]
  src:
    description:
      - With C(put), the local file; with C(fetch), the card's file name.
      - A relative local path is taken from the directory C(ansible-playbook) runs in.
    type: str
    required: true
  dest:
    description:
      - With C(put), the card's file name; with C(fetch), the local file
        (its directory must exist; a relative path as for I(src)).
    type: str
    required: true
  force:
    description:
      - With C(put), send the file even when the card's copy is the same.
    type: bool
    default: false
attributes:
  check_mode:
    description: Compares the files as in a normal run, and copies nothing.
    support: full
  diff_mode:
    description: Shows the SHA-256 of the file before and after.
    support: full
'''

EXAMPLES = r'''
- name: Send the firmware image to every card that lacks it
  kelsvc.kel.kel_file:
    card: "{{ inventory_hostname }}"
    direction: put
    src: "{{ playbook_dir }}/files/fw-2.4.bin"
    dest: fw.bin
    timeout: 600
  delegate_to: localhost
  throttle: 4

- name: Collect each card's log
  kelsvc.kel.kel_file:
    card: "{{ inventory_hostname }}"
    direction: fetch
    src: log.txt
    dest: "logs/{{ inventory_hostname }}.txt"
  delegate_to: localhost
'''

RETURN = r'''
sha256:
  description: The SHA-256 of the file as it is now where it was copied to.
  returned: success
  type: str
sha256_before:
  description:
    - The SHA-256 of the copy that was there before; empty when there was
      none, or (C(put)) when the card's copy could not be fetched or I(force) skipped the comparison.
  returned: success
  type: str
'''

import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kelsvc.kel.plugins.module_utils.kelctl import (
    CONNECTION_MUTUALLY_EXCLUSIVE, CONNECTION_REQUIRED_IF, Kelctl, argument_spec, succeeded)

# A card that refuses the login or the certificate refuses the put as well:
# fail at once with that reason rather than try to send.
REFUSED = ('login-refused', 'certificate-refused')


def put(module, kelctl, src, dest):
    if not os.path.isfile(src):
        module.fail_json(msg='no such file: %s' % src)
    local = module.sha256(src)
    before = ''
    if not module.params['force']:
        copy = os.path.join(module.tmpdir, 'card-copy')
        result, err, rc = kelctl.run('fetch', dest, copy)
        if succeeded(result):
            before = module.sha256(copy)
        elif result is None or result.get('state') in REFUSED:
            kelctl.fail('fetch', [dest, copy], result, err, rc)
        # Any other failure (most often: no such file) leaves nothing to
        # compare with, so the file is sent.
    changed = before != local
    if changed and not module.check_mode:
        kelctl.call('put', src, dest)
    return changed, before, local


def fetch(module, kelctl, src, dest):
    # Beside the destination, so that replacing it is one rename.
    fd, copy = tempfile.mkstemp(prefix='.kel_file.', dir=os.path.dirname(os.path.abspath(dest)))
    os.close(fd)
    try:
        kelctl.call('fetch', src, copy)
        fetched = module.sha256(copy)
        before = module.sha256(dest) if os.path.isfile(dest) else ''
        changed = before != fetched
        if changed and not module.check_mode:
            module.atomic_move(copy, dest)
    finally:
        if os.path.exists(copy):
            os.unlink(copy)
    return changed, before, fetched


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(direction=dict(type='str', required=True,
                                                   choices=['put', 'fetch']),
                                    src=dict(type='str', required=True),
                                    dest=dict(type='str', required=True),
                                    force=dict(type='bool', default=False)),
        mutually_exclusive=CONNECTION_MUTUALLY_EXCLUSIVE,
        required_if=CONNECTION_REQUIRED_IF,
        supports_check_mode=True,
    )
    p = module.params
    kelctl = Kelctl(module)
    move = put if p['direction'] == 'put' else fetch
    changed, before, after = move(module, kelctl, p['src'], p['dest'])
    result = dict(changed=changed, sha256=after, sha256_before=before)
    if module._diff:
        result['diff'] = dict(before='sha256: %s\n' % before, after='sha256: %s\n' % after,
                              before_header=p['dest'], after_header=p['dest'])
    module.exit_json(**result)


if __name__ == '__main__':
    main()
