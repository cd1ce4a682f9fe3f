#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: kelsvc developers
# Apache License 2.0 (see LICENSE in the kelsvc source tree)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: kel_object
short_description: Set objects of a KEL card to wanted values
description:
  - Reads each object of I(objects) from the card, sets only those whose value
    differs from the wanted one, then reads those back.
  - Reports C(changed) only when an object was set. In check mode nothing is
    set and the objects that would be set are reported; in diff mode the
    values before and after are shown.
version_added: 1.0.0
author: kelsvc developers
extends_documentation_fragment:
  - kelsvc.kel.connection
options:
  objects:
    description:
      - The objects and their wanted values, in the order they are set.
    type: list
    elements: dict
    required: true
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
      value:
        description: The wanted value, as the card stores it (text).
        type: str
        required: true
attributes:
  check_mode:
    description: Reads the objects and reports which would be set, setting none.
    support: full
  diff_mode:
    description: Shows each object's value before and after, one C(GROUP:OBJECT:INDEX = VALUE) line each.
    support: full
'''

EXAMPLES = r'''
- name: Name each card after its host
  kelsvc.kel.kel_object:
    card: "{{ inventory_hostname }}"
    transport: https
    user: admin
    password: "{{ kel_password }}"
    objects:
      - {group: 17, object: 2, value: "{{ server_name }}"}
  delegate_to: localhost
'''

RETURN = r'''
objects:
  description: Each object with its value before the task and after it.
  returned: always
  type: list
  elements: dict
  sample: [{"group": 17, "object": 2, "index": 0, "before": "", "after": "web01", "changed": true}]
state:
  description: kelctl's state of the card when a call failed (for example C(login-refused)).
  returned: failure
  type: str
status_hex:
  description: The status code of the failed call.
  returned: failure
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kelsvc.kel.plugins.module_utils.kelctl import (
    CONNECTION_MUTUALLY_EXCLUSIVE, CONNECTION_REQUIRED_IF, Kelctl, argument_spec,
    object_diff, object_options, object_words, wanted_values)


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(objects=dict(type='list', elements='dict', required=True,
                                                 options=object_options(value=True))),
        mutually_exclusive=CONNECTION_MUTUALLY_EXCLUSIVE,
        required_if=CONNECTION_REQUIRED_IF,
        supports_check_mode=True,
    )
    wanted, error = wanted_values(module.params['objects'])
    if error:
        module.fail_json(msg=error)
    kelctl = Kelctl(module)

    def read(key):
        return kelctl.call('getoid', *object_words(key))['answer']

    keys = [key for key, dummy in wanted]
    before = dict((key, read(key)) for key in keys)
    after = dict(before)
    to_set = [(key, value) for key, value in wanted if before[key] != value]
    for key, value in to_set:
        after[key] = value
        if not module.check_mode:
            kelctl.call('setoid', *(object_words(key) + [value]))
    if not module.check_mode:
        # What the card kept, not what was asked: a card may refuse or trim
        # a value while answering the write with success.
        for key, value in to_set:
            after[key] = read(key)
            if after[key] != value:
                module.fail_json(msg='object %d:%d:%d kept %r after it was set to %r'
                                 % (key + (after[key], value)))
    set_keys = set(key for key, dummy in to_set)
    result = dict(
        changed=bool(to_set),
        objects=[dict(group=k[0], object=k[1], index=k[2], before=before[k], after=after[k],
                      changed=k in set_keys) for k in keys],
    )
    if module._diff:
        result['diff'] = object_diff(keys, before, after)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
