#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: kelsvc developers
# Apache License 2.0 (see LICENSE in the kelsvc source tree)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: kel_info
short_description: Read a KEL card's state, objects and command answers
description:
  - Names the card's state as C(kelctl status) does, reads a list of objects
    and runs a list of commands that only report. Never changes anything.
  - A card that cannot be reached does not fail the task by itself; its
    state says why. Reading an object or running a command that fails does.
version_added: 1.0.0
author: kelsvc developers
extends_documentation_fragment:
  - kelsvc.kel.connection
options:
  objects:
    description: Objects to read.
    type: list
    elements: dict
    default: []
    suboptions:
      group:
        description: The object's group, 0 to 127.
        type: int
        required: true
      object:
        description: The object's number in its group, 0 to 255.
        type: int
        required: true
      index:
        description: The element of the object, 0 to 255.
        type: int
        default: 0
  commands:
    description:
      - Firmware command lines to run, each for its answer. Give only commands
        that report, since this module never reports a change.
    type: list
    elements: str
    default: []
attributes:
  check_mode:
    description: Runs in check mode as in a normal run, since it changes nothing.
    support: full
  diff_mode:
    description: Has no diff to show.
    support: none
'''

EXAMPLES = r'''
- name: Read the state, the host name object and the NIC settings
  kelsvc.kel.kel_info:
    card: "{{ inventory_hostname }}"
    objects:
      - {group: 17, object: 2}
    commands:
      - getniccfg
  delegate_to: localhost
  register: card

- name: Show why a card is not answering
  ansible.builtin.debug:
    msg: "{{ card.state }}: {{ card.state_text }}"
  when: card.state != 'card-answers'
'''

RETURN = r'''
state:
  description:
    - The card's state, one of C(card-answers), C(not-answering),
      C(service-not-running), C(no-permission), C(line-down), C(holding),
      C(login-refused), C(certificate-refused).
  returned: always
  type: str
  sample: card-answers
state_text:
  description: kelctl's sentence about the state.
  returned: always
  type: str
objects:
  description: Each object read, with its value.
  returned: always
  type: list
  elements: dict
  sample: [{"group": 17, "object": 2, "index": 0, "value": "web01"}]
commands:
  description: Each command with its answer.
  returned: always
  type: list
  elements: dict
  sample: [{"command": "getniccfg", "answer": "IPADDR=192.168.0.120 ..."}]
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kelsvc.kel.plugins.module_utils.kelctl import (
    CONNECTION_MUTUALLY_EXCLUSIVE, CONNECTION_REQUIRED_IF, Kelctl, argument_spec,
    object_key, object_options, object_words)


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(
            objects=dict(type='list', elements='dict', default=[], options=object_options()),
            commands=dict(type='list', elements='str', default=[])),
        mutually_exclusive=CONNECTION_MUTUALLY_EXCLUSIVE,
        required_if=CONNECTION_REQUIRED_IF,
        supports_check_mode=True,
    )
    kelctl = Kelctl(module)
    # Each state has an exit status of its own: the state word is the answer,
    # so only a call without one is a failure.
    status, err, rc = kelctl.run('status')
    if status is None or 'state' not in status:
        kelctl.fail('status', [], status, err, rc)
    result = dict(changed=False, state=status['state'], state_text=status.get('answer', ''),
                  objects=[], commands=[])
    for item in module.params['objects']:
        key = object_key(item)
        value = kelctl.call('getoid', *object_words(key))['answer']
        result['objects'].append(dict(group=key[0], object=key[1], index=key[2], value=value))
    for line in module.params['commands']:
        answer = kelctl.call('run', line)['answer']
        result['commands'].append(dict(command=line, answer=answer))
    module.exit_json(**result)


if __name__ == '__main__':
    main()
