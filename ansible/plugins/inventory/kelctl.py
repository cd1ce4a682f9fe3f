# -*- coding: utf-8 -*-
# Copyright: kelsvc developers
# Apache License 2.0 (see LICENSE in the kelsvc source tree)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
name: kelctl
short_description: KEL cards from kelctl's groups
description:
  - Reads the groups of kelctl's configuration (C(/etc/kelctl.conf) and
    C(~/.config/kelctl/config)) through C(kelctl config --json), which expands
    each group's card lists. Every card becomes a host, every group an
    Ansible group of the same name.
  - The inventory file's name must end in C(kelctl.yml) or C(kelctl.yaml).
  - kelctl's other settings (transport, user, password file, time-out) apply
    when the modules call kelctl, so a play need not repeat them.
version_added: 1.0.0
author: kelsvc developers
extends_documentation_fragment:
  - constructed
options:
  plugin:
    description: The name of this plugin.
    type: str
    required: true
    choices: [kelsvc.kel.kelctl]
  kelctl_path:
    description: The kelctl program; by default the one on C(PATH).
    type: path
  system_config:
    description:
      - The system-wide configuration file instead of C(/etc/kelctl.conf)
        (as kelctl's C(KELCTL_SYSTEM_CONFIG)).
    type: path
  config_home:
    description:
      - The directory whose C(kelctl/config) is the user's configuration
        file (as C(XDG_CONFIG_HOME)); by default C(~/.config).
    type: path
requirements:
  - kelctl (of kelsvc) on the controller
'''

EXAMPLES = r'''
# kelctl.yml
plugin: kelsvc.kel.kelctl

# kelctl.yml: a test configuration, and a group per card's domain
plugin: kelsvc.kel.kelctl
system_config: /srv/lab/kelctl.conf
keyed_groups:
  - key: inventory_hostname.split('.')[1:] | join('_')
    prefix: domain
'''

import json
import os
import subprocess

from ansible.errors import AnsibleParserError
from ansible.module_utils.common.process import get_bin_path
from ansible.plugins.inventory import BaseInventoryPlugin, Constructable


class InventoryModule(BaseInventoryPlugin, Constructable):

    NAME = 'kelsvc.kel.kelctl'

    def verify_file(self, path):
        return (super(InventoryModule, self).verify_file(path)
                and path.endswith(('kelctl.yml', 'kelctl.yaml')))

    def read_config(self):
        """kelctl's configuration as it prints it with --json."""
        env = dict(os.environ)
        if self.get_option('system_config'):
            env['KELCTL_SYSTEM_CONFIG'] = self.get_option('system_config')
        if self.get_option('config_home'):
            env['XDG_CONFIG_HOME'] = self.get_option('config_home')
        try:
            kelctl = self.get_option('kelctl_path') or get_bin_path('kelctl')
            run = subprocess.run([kelctl, '--json', 'config'], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, universal_newlines=True, check=False)
        except (OSError, ValueError) as e:
            raise AnsibleParserError('cannot run kelctl: %s' % e)
        try:
            config = json.loads(run.stdout)
        except ValueError:
            config = None
        if run.returncode != 0 or not isinstance(config, dict) or 'groups' not in config:
            why = (config or {}).get('message') or run.stderr.strip() or run.stdout.strip()
            raise AnsibleParserError('kelctl config failed (exit %d): %s' % (run.returncode, why))
        return config

    def parse(self, inventory, loader, path, cache=True):
        super(InventoryModule, self).parse(inventory, loader, path, cache)
        self._read_config_data(path)
        strict = self.get_option('strict')
        config = self.read_config()
        # A file kelctl passed over (another user could write it) is no
        # group source: say so rather than leave the inventory short.
        for why in config.get('ignored', []):
            self.display.warning('kelctl ignored a configuration file: %s' % why)
        cards = []
        for group in config['groups']:
            name = self.inventory.add_group(self._sanitize_group_name(group['name']))
            for card in group['cards']:
                self.inventory.add_host(card, group=name)
                cards.append(card)
        for host in cards:
            variables = self.inventory.get_host(host).get_vars()
            self._set_composite_vars(self.get_option('compose'), variables, host, strict=strict)
            self._add_host_to_composed_groups(self.get_option('groups'), variables, host,
                                              strict=strict)
            self._add_host_to_keyed_groups(self.get_option('keyed_groups'), variables, host,
                                           strict=strict)
