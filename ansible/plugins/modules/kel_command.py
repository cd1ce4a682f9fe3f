#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: kelsvc developers
# Apache License 2.0 (see LICENSE in the kelsvc source tree)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: kel_command
short_description: Run a firmware command on a KEL card
description:
  - Runs one firmware command line on the card and returns its answer.
  - The card does not say whether a command changed anything, so the task
    reports C(changed) unless I(read_only) says the command only reports
    (or the task sets C(changed_when)).
  - In check mode a command that may change something is not run.
version_added: 1.0.0
author: kelsvc developers
extends_documentation_fragment:
  - kelsvc.kel.connection
options:
  command:
    description: The command line, as C(kelctl run) sends it.
    type: str
    required: true
  read_only:
    description:
      - The command only reports. The task then never reports a change, and
        runs in check mode too.
    type: bool
    default: false
attributes:
  check_mode:
    description: A command that is not I(read_only) is skipped and reported as a change.
    support: partial
  diff_mode:
    description: Has no diff to show.
    support: none
'''

EXAMPLES = r'''
- name: Set the card's clock (seconds since 1970 and the offset, in hexadecimal)
  kelsvc.kel.kel_command:
    card: "{{ inventory_hostname }}"
    command: "setgmt -u {{ '%#x' % (now(utc=true).timestamp() | int) }} -o 0x0"
  delegate_to: localhost

- name: Read the NIC settings
  kelsvc.kel.kel_command:
    card: "{{ inventory_hostname }}"
    command: getniccfg
    read_only: true
  delegate_to: localhost
  register: nic
'''

RETURN = r'''
answer:
  description: The card's answer text (empty when skipped in check mode).
  returned: always
  type: str
  sample: "IPADDR=192.168.0.120 NETMASK=255.255.255.0"
status:
  description: The card's status of the command (0 for success).
  returned: when the command ran
  type: int
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kelsvc.kel.plugins.module_utils.kelctl import (
    CONNECTION_MUTUALLY_EXCLUSIVE, CONNECTION_REQUIRED_IF, Kelctl, argument_spec)


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(command=dict(type='str', required=True),
                                    read_only=dict(type='bool', default=False)),
        mutually_exclusive=CONNECTION_MUTUALLY_EXCLUSIVE,
        required_if=CONNECTION_REQUIRED_IF,
        supports_check_mode=True,
    )
    read_only = module.params['read_only']
    if module.check_mode and not read_only:
        module.exit_json(changed=True, answer='', msg='not run in check mode')
    result = Kelctl(module).call('run', module.params['command'])
    module.exit_json(changed=not read_only, answer=result['answer'], status=result['status'])


if __name__ == '__main__':
    main()
